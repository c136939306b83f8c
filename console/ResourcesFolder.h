#pragma once

#include <QString>

// The program's resources folder, beside the executable: the folder named like
// the executable (without ".exe") followed by " Resources" when it exists,
// else the folder "Resources", which is created when missing. Empty when
// neither exists and "Resources" cannot be created.
QString ResourcesFolder();
