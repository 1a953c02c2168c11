// The program's own data folder, which no walk of the engine enters.
#pragma once

#include <string>

namespace trovalen {

// The data folder, normalised and case-folded, as walks compare folder paths with it.
const std::string& app_data_dir();

}  // namespace trovalen
