// The preview's files (preview.h): each sample's picture as DIR/NAME.png
// under a name that stays in DIR, and DIR/index.html, the page that shows
// them with their counts. File failures are OSError naming the file.
#include <cstdint>
#include <string>
#include <utility>

#include "driver/preview.h"
#include "host/paths.h"

namespace morvell {

// Escaping '%' as well as '/' keeps different names apart: "sub/a" gives sub%2Fa.png, while a
// sample named "sub%2Fa" gives sub%252Fa.png.
std::string preview_file_name(const std::string& sample) {
  std::string out;
  for (char c : sample) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  // The 4 is for ".png": up to 251 escaped bytes stay whole.
  if (out.size() + 4 <= kMaxPreviewFileName) return out + ".png";
  // FNV-1a over the whole name: the same on every run and platform.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Unsigned, so that a byte above 0x7F does not sign-extend into the upper bits of h.
  for (unsigned char c : sample) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string tail = "%-";
  // Highest four bits first: shifts 60 down to 0 give 16 digits.
  for (int shift = 60; shift >= 0; shift -= 4) tail += kHex[(h >> shift) & 15];
  tail += ".png";
  // The kept part ends neither inside an escape nor inside a UTF-8
  // sequence, so it reads as the name's beginning.
  std::size_t cut = kMaxPreviewFileName - tail.size();
  // The tail is 22 bytes, so cut starts at 233. Escapes are three bytes long and a '%' in out
  // always starts one: with '%' as the last kept byte, or the one before it, the escape would be
  // split, so the cut moves back to the '%'.
  if (out[cut - 1] == '%') {
    cut -= 1;
  } else if (out[cut - 2] == '%') {
    cut -= 2;
  }
  // out[cut] is the first byte dropped; while it is a continuation byte (10xxxxxx) the cut steps
  // back towards the lead byte. Three steps suffice for a four-byte sequence, and the bound stops
  // the walk on bytes that are not UTF-8.
  for (int k = 0;
       k < 3 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++k) {
    --cut;
  }
  return out.substr(0, cut) + tail;
}

namespace {

// Each input character is looked at once, so the '&' of an added entity is not escaped again.
// Quotes are covered because the result also goes into an attribute value.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A file name as a relative URL: every byte but the unreserved ones
// percent-encoded.
std::string url_escape(const std::string& name) {
  // The '%' of a file name is encoded too: sub%2Fa.png becomes sub%252Fa.png, which a browser
  // decodes once, back to the name on disk.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

PreviewSet::PreviewSet(std::string dir, std::string index_file)
    : dir_(std::move(dir)), index_file_(std::move(index_file)) {
  if (!path_is_directory(dir_)) make_dirs(dir_);
}

void PreviewSet::add(const std::string& sample, const std::string& png,
                     const RunCounts& counts) {
  Entry e{sample, preview_file_name(sample), counts};
  // Written before the entry is stored, so a write that throws leaves no row on the page.
  write_file(path_join(dir_, e.file), png);
  entries_.push_back(std::move(e));
}

void PreviewSet::write_index() const {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>morvell preview</title>\n<style>\n"
      "body { font-family: sans-serif; background: #282828; color: #ebebeb; "
      "margin: 1em; }\n"
      "table { border-collapse: collapse; margin-bottom: 1.5em; }\n"
      "th, td { padding: 0.2em 0.8em; text-align: right; "
      "border-bottom: 1px solid #555; }\n"
      "th:first-child, td:first-child { text-align: left; }\n"
      "figure { margin: 0 0 2em 0; }\n"
      "img { max-width: 100%; height: auto; display: block; }\n"
      "a { color: #8cc8ff; }\n"
      "</style>\n</head>\n<body>\n<h1>morvell preview</h1>\n";
  h += "<table>\n<tr><th>sample</th><th>tiles written</th><th>boxes "
       "kept</th><th>cut</th><th>difficult</th><th>dropped</th></tr>\n";
  for (const Entry& e : entries_) {
    const BoxCounts& b = e.counts.boxes;
    // The link and the figure's id below use the same escaped string, so they match as they stand.
    h += "<tr><td><a href=\"#" + url_escape(e.file) + "\">" +
         html_escape(e.sample) + "</a></td><td>" +
         std::to_string(e.counts.tiles) + "</td><td>" + std::to_string(b.kept) +
         "</td><td>" + std::to_string(b.cut) + "</td><td>" +
         std::to_string(b.difficult) + "</td><td>" + std::to_string(b.dropped) +
         "</td></tr>\n";
  }
  h += "</table>\n";
  for (const Entry& e : entries_) {
    const BoxCounts& b = e.counts.boxes;
    h += "<figure id=\"" + url_escape(e.file) + "\">\n<img src=\"" +
         url_escape(e.file) + "\" alt=\"" + html_escape(e.sample) +
         "\">\n<figcaption>" + html_escape(e.sample) + ": " +
         std::to_string(e.counts.tiles) + " tiles written, " +
         std::to_string(b.kept) + " boxes kept, " + std::to_string(b.cut) +
         " cut, " + std::to_string(b.difficult) + " difficult, " +
         std::to_string(b.dropped) + " dropped</figcaption>\n</figure>\n";
  }
  h += "</body>\n</html>\n";
  write_file(path_join(dir_, index_file_), h);
}

}  // namespace morvell
