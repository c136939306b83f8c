#pragma once

#include <QString>

// The line end of plain text on this system: what the user file ends its lines
// with and what a copied log puts after each row.
inline QString NativeLineEnd()
{
    return QStringLiteral("\n");
}
