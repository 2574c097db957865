// What a RIFF file is, and the printable form of its ids and bytes.
#include "recording/avi_file.h"

#include "recording/riff_ids.h"

namespace qelavi {

using qel::GetLE32;
using qel::MakeFourCC;
using riff::kRiff;
using riff::Num;

namespace {

// The backslash counts as not plain, so one in the text cannot be mistaken for the start of an
// escape.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// Writes the printable form of the bytes to out, which has room for it
// (4 characters a byte at most); returns its length.
std::size_t Escape(const char* bytes, std::size_t count, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (Plain(c)) {
      out[at++] = static_cast<char>(c);
    } else {
      // One byte becomes four characters: 0x0A is written as a backslash, x, 0 and a.
      out[at++] = '\\';
      out[at++] = 'x';
      out[at++] = kHex[c >> 4];
      out[at++] = kHex[c & 0xF];
    }
  }
  return at;
}

}  // namespace

std::string PrintableText(const char* bytes, std::size_t count) {
  // The length is worked out first, with 3 more characters for each escaped byte, so 'a' and a
  // newline need 1 + 4 = 5. It must use the same test as Escape, which writes without checking
  // room.
  std::size_t length = count;
  for (std::size_t i = 0; i < count; ++i)
    if (!Plain(static_cast<unsigned char>(bytes[i]))) length += 3;
  std::string s(length, '\0');
  Escape(bytes, count, s.data());
  return s;
}

FourCCText FourCCChars(FOURCC id) {
  char c[4];
  for (int i = 0; i < 4; ++i) c[i] = static_cast<char>((id >> (8 * i)) & 0xFF);
  FourCCText t;
  // Four unprintable bytes take 16 characters, and the terminator needs a 17th.
  t.text[Escape(c, 4, t.text)] = '\0';
  return t;
}

std::string FourCCString(FOURCC id) { return FourCCChars(id).text; }

// Looks only at the start: the start-of-image marker FF D8 and the FF that opens the next marker.
// A picture cut off later still passes.
bool IsJpeg(const std::vector<std::uint8_t>& b) {
  return b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// Decides by the first 12 bytes: the RIFF id and the form at offset 8. The size between them is
// not tested, so a recording that was never closed is recognised too.
static FileKind DetectKindOf(FileReader& r, std::string* why) {
  std::uint8_t h[12];
  if (!r.ReadAt(0, h, 12)) {
    *why = r.size() == 0 ? "the file is empty" : "the file is too short for a RIFF file (" +
                                                     Num(r.size()) + " bytes)";
    return FileKind::kUnknown;
  }
  if (GetLE32(h) != kRiff) {
    *why = "not a RIFF file";
    return FileKind::kUnknown;
  }
  FOURCC form = GetLE32(h + 8);
  if (form == MakeFourCC("AVI ")) return FileKind::kAvi;
  if (form == MakeFourCC("WAVE")) return FileKind::kWav;
  *why = "a RIFF file of form '" + FourCCString(form) + "', neither AVI nor WAVE";
  return FileKind::kUnknown;
}

// A read that failed while the bytes were walked makes the whole answer void:
// what was read before it may be right, but the rest is not "missing".
FileKind DetectKind(FileReader& r, std::string* why) {
  FileReader::ReadAhead ahead(r);
  const FileKind kind = DetectKindOf(r, why);
  // The reader keeps its error until it is opened again, so a failure from an earlier call also
  // voids this answer.
  if (!r.failed()) return kind;
  *why = r.failure();
  return FileKind::kUnknown;
}

}  // namespace qelavi
