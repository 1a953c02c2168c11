// Where the program's own asset files (the icons) lie.
#pragma once

#include <string>

namespace trovalen {

// The asset folder of the program at executable: "assets" beside it, else the installed data
// folder's "assets", else PREFIX/share/trovalen/assets relative to it (an installation moved as
// a whole, or installed under another prefix than it was built for). The folder is chosen as a
// whole, so icons of two installations never mix. Empty when none of them is a folder.
std::string find_assets_dir(const std::string& executable);

}  // namespace trovalen
