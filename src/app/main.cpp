// Entry point: mode selection and the one place where a refused run becomes the
// rejection document.
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "app/preflight.h"
#include "report/json_writer.h"

namespace {

int selectAndRun(int argc, char** argv) {
  if (argc == 1) {
    return ota::runPreflight(false, std::string());
  }
  if (argc == 2 && std::strcmp(argv[1], "--store-fixture") == 0) {
    return ota::runPreflight(true, std::string());
  }
  if (argc == 3 && std::strcmp(argv[1], "--stat") == 0) {
    return ota::runPreflight(false, std::string(argv[2]));
  }
  throw std::runtime_error("usage: [--store-fixture] | --stat /system/bin/path");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return selectAndRun(argc, argv);
  } catch (const std::exception& failure) {
    // First thing: the errno the failing step left, before anything here can change it.
    const int savedErrno = errno;
    rapidjson::StringBuffer buffer;
    ota::JsonWriter writer(buffer);
    writer.StartObject();
    ota::writeStringMember(writer, "status", "rejected_or_preserved");
    ota::writeStringMember(writer, "error", failure.what());
    writer.Key("errno");
    writer.Int(savedErrno);
    writer.EndObject();
    ota::printDocument(buffer);
    return 3;
  }
}
