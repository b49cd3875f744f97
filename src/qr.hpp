// QR codes drawn as SVG, for the owner's page to show the addresses phones connect to. The
// encoding itself is libqrencode's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pontoon {

// Longest text encoded; URLs of the LAN server are far shorter.
inline constexpr std::size_t kMaxQrText = 1024;

// The QR code of `text` (bytes as given, error correction level M) as a standalone SVG image
// with a white quiet zone of four modules, scaling to whatever size it is drawn at. Nothing
// when the text is empty, longer than kMaxQrText or cannot be encoded.
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace pontoon
