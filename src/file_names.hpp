// The collision rule for file names: the alternatives tried when a name is already taken.
#pragma once

#include <string>
#include <string_view>

namespace pontoon {

// The counter-th alternative of a file name: 0 gives the name itself, 1 gives a_1.txt for
// a.txt (README_1, .bashrc_1, archive.tar_1.gz). A leading dot starts no extension.
std::string numbered_name(std::string_view name, unsigned counter);

}  // namespace pontoon
