// libFuzzer entry for the passkey file passkeys.json: the input is written as the file and read
// through the store's listing, lookup and counter update (which rewrites the file). Nothing may
// crash, leak or read out of bounds; a file the store reads must, once rewritten, read back as
// the same entries, and a touched counter must read back as set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/common.h"
#include "integrations/bridge/passkeys.h"
#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/json.h"

using namespace vantor;

namespace {

std::string marshal(const std::vector<bridge::Passkey>& list) {
  json::array a;
  for (const bridge::Passkey& p : list) a.push_back(bridge::ToJSON(p));
  return json::Marshal(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceLogs();
  const std::string path = JoinPath(fuzz::ScratchDir(), "passkeys.json");
  VT_CHECK(WriteFile(path, fuzz::AsText(data, size)).ok());
  bridge::Passkeys store(path);
  auto all = store.All();
  if (!all) return 0;
  Context ctx;
  for (const bridge::Passkey& p : *all) {
    VT_CHECK(store.Find(ctx, p.CredentialID).ok());
    VT_CHECK(store.ListByUser(ctx, p.UserID).ok());
  }
  if (all->empty()) return 0;
  // A touch that keeps the counter rewrites the file unchanged in content.
  const std::string id = all->front().CredentialID;
  auto filed = store.Find(ctx, id);
  VT_CHECK(filed.ok());
  if (!filed->has_value()) return 0;  // hand-edited: filed under a key other than its id
  VT_CHECK(store.Touch(ctx, id, (*filed)->Counter).ok());
  auto after = store.All();
  VT_CHECK(after.ok());
  VT_CHECK(marshal(*after) == marshal(*all));
  // A touch with another counter changes that entry's counter.
  const uint32_t next = (*filed)->Counter + 1;
  VT_CHECK(store.Touch(ctx, id, next).ok());
  auto touched = store.Find(ctx, id);
  VT_CHECK(touched.ok() && touched->has_value() && (*touched)->Counter == next);
  return 0;
}
