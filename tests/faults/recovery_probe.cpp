// Test-only recovery probe for the crash driver. It opens a workspace that a killed run left
// behind with a fresh OtaBackupStore, exactly as the next user of the store would, and prints
// one JSON line with what open reports and the transaction it loaded. With "--cleanup" it
// then repeats the terminal cleanup on the same store when open loaded a transaction, the
// recovery a crashed cleanup relies on.
//
// Usage: recovery_probe [--cleanup] WORKSPACE_ROOT
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "report/json_writer.h"
#include "store/ota_backup_store.h"

namespace {

void writeIntMember(ota::JsonWriter& writer, const char* key, int value) {
  writer.Key(key);
  writer.Int(value);
}

void writeBoolMember(ota::JsonWriter& writer, const char* key, bool value) {
  writer.Key(key);
  writer.Bool(value);
}

}  // namespace

int main(int argc, char** argv) {
  const bool withCleanup = argc == 3 && std::strcmp(argv[1], "--cleanup") == 0;
  if (argc != 2 && !withCleanup) {
    std::fputs("usage: recovery_probe [--cleanup] WORKSPACE_ROOT\n", stderr);
    return 64;
  }
  const std::string workspace = argv[argc - 1];

  ota::JsonBuffer buffer;
  ota::JsonWriter writer(buffer);
  writer.StartObject();
  {
    ota::OtaBackupStore store;
    std::string error;
    errno = 0;
    const bool opened = store.open(workspace, &error);
    const int openErrno = errno;
    writeBoolMember(writer, "ok", opened);
    writeIntMember(writer, "errno", openErrno);
    ota::writeStringMember(writer, "error", error);
    ota::writeStringMember(writer, "lastOperation", store.lastOperationCode());
    writeIntMember(writer, "lastOperationErrno", store.lastOperationCodeErrno());
    writeBoolMember(writer, "hasTransaction", store.transactionExists());
    ota::writeStringMember(writer, "transactionId", store.transactionIdentity());
    ota::writeStringMember(writer, "sourcePath", store.transactionSourcePath());
    ota::writeStringMember(writer, "sourceSha256", store.transactionSourceSha256());
    ota::writeStringMember(writer, "targetSha256", store.transactionTargetSha256());
    ota::writeStringMember(writer, "phase", store.transactionPhase());

    if (withCleanup && opened && store.transactionExists()) {
      std::string cleanupError;
      errno = 0;
      const bool cleaned = store.cleanup(&cleanupError);
      const int cleanupErrno = errno;
      writer.Key("cleanup");
      writer.StartObject();
      writeBoolMember(writer, "ok", cleaned);
      writeIntMember(writer, "errno", cleanupErrno);
      ota::writeStringMember(writer, "error", cleanupError);
      writeBoolMember(writer, "hasTransaction", store.transactionExists());
      writer.EndObject();
    }
    // The store is destroyed here, before printing, so its lease is released as in a real run.
  }
  writer.EndObject();
  ota::printDocument(buffer);
  return 0;
}
