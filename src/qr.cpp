#include "qr.hpp"

#include <qrencode.h>

#include <memory>

namespace pontoon {

namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One "h" run per stretch of dark modules in a row, so the path stays small.
std::string dark_modules_path(const QRcode& code) {
  std::string path;
  const int width = code.width;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      if (!(code.data[y * width + x] & 1)) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && (code.data[y * width + x] & 1)) ++x;
      // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "M" + string.
      const std::string run = std::to_string(x - start);
      path += 'M';
      path += std::to_string(start + kQuietZone);
      path += ' ';
      path += std::to_string(y + kQuietZone);
      path += 'h';
      path += run;
      path += "v1h-";
      path += run;
      path += 'z';
    }
  }
  return path;
}

}  // namespace

std::optional<std::string> qr_svg(std::string_view text) {
  if (text.empty() || text.size() > kMaxQrText) return std::nullopt;
  const std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return std::nullopt;
  const std::string size = std::to_string(code->width + 2 * kQuietZone);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + dark_modules_path(*code) + "\"/></svg>";
}

}  // namespace pontoon
