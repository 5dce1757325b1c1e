// OML documents from peers and the settings file: decode, look up and edit.
// Input: path bytes, a 0 byte, then the document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "p2p/transport/oml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(data, 0, size);
  const size_t pathLen = zero != nullptr ? static_cast<const uint8_t*>(zero) - data : 0;
  std::string path(text, pathLen);
  std::string doc = zero != nullptr ? std::string(text + pathLen + 1, size - pathLen - 1) : std::string(text, size);
  doc = doc.c_str();  // documents are NUL-terminated texts

  MVOMLParserPtr p(mvCreateOMLParser());
  MVStringPtr d(mvCreateString(doc.c_str()));
  if (!p || !d) return 0;
  p->GetName(d.get(), path.c_str());
  p->GetClass(d.get(), path.c_str());
  p->GetContent(d.get(), path.c_str());
  MVStringPtr got(p->GetEle(d.get(), path.c_str(), 3, 1));
  const uint32_t pos = size > 0 ? data[0] % 4 : 0;
  p->InsertEle(d.get(), path.c_str(), pos, "n(", "c]", "v&");
  p->SetName(d.get(), path.c_str(), "x{");
  p->SetClass(d.get(), path.c_str(), "k");
  p->SetContent(d.get(), path.c_str(), "}v");
  p->GetContent(d.get(), path.c_str());
  p->DeleteEle(d.get(), path.c_str(), 2, pos);

  // Escaping then unescaping gives the text back.
  MVStringPtr s(mvCreateString(doc.c_str()));
  if (s && p->Encode(s.get()) == 1 && p->Decode(s.get()) == 1 && doc != s->Str()) __builtin_trap();
  p->Decode(d.get());
  return 0;
}
