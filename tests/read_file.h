// The whole content of a file, for the tests of every kind.
#ifndef ZYMBO_TESTS_READ_FILE_H_
#define ZYMBO_TESTS_READ_FILE_H_

#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zymbo_test {

// Throws when the file cannot be read, so a test never compares against an
// empty text it did not get.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // In one go where the size is known (large PD files); a pipe or device
  // is read to its end.
  std::string bytes;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size > 0) {
    bytes.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(bytes.data(), size);
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return bytes;
  }
  in.clear();
  in.seekg(0);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zymbo_test

#endif  // ZYMBO_TESTS_READ_FILE_H_
