// Whole texts for unit tests: a file's bytes (what the service wrote), a stream's up to its end.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/stream.h"

// The file's bytes; the empty text when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the stream gives until its end or a failed read.
inline std::string read_all(platform::StreamHandle stream) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = stream.read(buf, sizeof buf);
    if (r.kind != platform::ReadResult::Kind::Data) break;
    out.append(buf, r.bytes);
  }
  return out;
}
