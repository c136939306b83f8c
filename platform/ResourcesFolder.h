#pragma once

#include <QString>

// The program's resources folder: beside the executable, the folder named like
// the executable followed by " Resources" when it exists, else "Resources",
// which is created when missing. Returns the folder's absolute path.
QString ResourcesFolder();
