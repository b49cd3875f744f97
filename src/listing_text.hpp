// The JSON text of a folder listing written entry by entry, straight into the answer's body:
// byte for byte what the compact dump of an array of entry objects gives (keys ascending:
// isDirectory, modified, name, path, size), without building that array first. A listing of a
// large folder spent about a quarter of its time building and freeing the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pontoon {

class ListingText {
 public:
  ListingText() : text_("[") {}

  // Appends one entry. `name` and `path` must be valid UTF-8 (the listing makes them so).
  void add(std::string_view name, std::string_view path, double modified, bool is_directory,
           std::uint64_t size);

  // The whole array; the object is empty afterwards.
  std::string finish();

 private:
  void string(std::string_view text);

  std::string text_;
  bool empty_ = true;
};

}  // namespace pontoon
