// celaunch --run ApiExerciser.exe: ApiExerciser against a simulated module.
#pragma once

#include <string>

namespace launcher {
int RunApiExerciserDemo(const std::u16string &commandLine, bool autoDrive);
}
