// The load-balancer client's configuration reader: store contents built from
// the input are loaded, twice, and the server list and every component's
// preferences are checked.  Nothing is looked up, so no address of the input
// is ever connected to.
//
// Input: lines of
//   M<text>            the main server's "TQIP"
//   P<number>          its "TQPortNum"
//   D<number>          "Disable"
//   S<name>            a value of the group's "SERVERS" key
//   K<name>            a class key below "ClassDef" (made current)
//   G<name>[=<number>] a value of the current class's "GDS" key with that
//                      dword (1 when none is given)
//   X<name>=<text>     the same with a string value
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "core/lbcli/lbcli.h"
#include "fakes.h"
#include "tqlockguard.h"

namespace {

const std::string kProduct = TQ_PRODUCT_ROOT_KEY;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckLists(TQLBCli* cli) {
  std::vector<TQLBCliServerDB*> servers = cli->ServerList();
  TQLBCliServerDB* main = cli->MainServer();
  Check(main != nullptr && !servers.empty() && servers.front() == main);
  std::set<TQLBCliServerDB*> known(servers.begin(), servers.end());
  std::set<std::pair<TQULONG, TQUSHORT>> seen;
  for (TQLBCliServerDB* s : servers) {
    Check(seen.insert({s->address, s->port}).second);  // never twice
    Check(s == main || s->address != INADDR_NONE);     // never a refused address
    Check(s->status.load() == 1);                      // nothing probed or disabled
  }
  for (TQLBCliAgentDB* listed_db : cli->Agents()) {
    TQComPtr<TQLBCliAgentDB> db(listed_db);  // Agents() hands each with a reference
    Check(cli->Enabled());
    Check(db->type != TQAGENT_NONE);
    TQLBCliAgentDB* d = db.get();
    TQLockGuard hold(d->lock);  // the preference list is read under its lock
    Check(d->head != nullptr && d->tail != nullptr);
    std::set<TQLBCliServerDB*> listed;
    const TQAgentData* prev = nullptr;
    // Runs to the link without a next one, which must be the tail; the head
    // is the link without a previous one.
    for (const TQAgentData* l = d->head; l != nullptr; prev = l, l = d->Next(l)) {
      Check(l->owner == d);
      l->LinkedIn(d);
      Check(l->prev == prev);
      Check(known.count(l->server) == 1);
      Check(listed.insert(l->server).second);
    }
    Check(prev == d->tail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TQComPtr<tqtest::FakeStore> store(new tqtest::FakeStore());
  tqtest::MemKey* root = store->Root();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string cls = "{1B0C0001-5154-11D0-8028-4C42434C4900}";
  root->PutDword(kProduct + "\\ClassImp", "Type", 0);
  root->PutDword(kProduct + "\\ClassDef", "Count", 0);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const std::string arg = line.substr(1);
    const std::size_t eq = arg.rfind('=');
    switch (line[0]) {
      case 'M': root->PutString(kProduct + "\\4.0\\CCS0\\HTTPAPI", "TQIP", arg); break;
      case 'P':
        root->PutDword(kProduct + "\\4.0\\CCS0\\HTTPAPI", "TQPortNum",
                       TQULONG(std::strtoul(arg.c_str(), nullptr, 0)));
        break;
      case 'D':
        root->PutDword(kProduct + "\\4.0\\CCS0\\LOADB", "Disable", TQULONG(std::strtoul(arg.c_str(), nullptr, 0)));
        break;
      case 'S': root->PutDword(kProduct + "\\4.0\\GMS\\OES\\SERVERS", arg, 1); break;
      case 'K': cls = arg; break;
      case 'G':
        root->PutDword(kProduct + "\\ClassDef\\" + cls + "\\GDS", arg.substr(0, eq),
                       eq == std::string::npos ? 1 : TQULONG(std::strtoul(arg.c_str() + eq + 1, nullptr, 0)));
        break;
      case 'X':
        root->PutString(kProduct + "\\ClassDef\\" + cls + "\\GDS", arg.substr(0, eq),
                        eq == std::string::npos ? std::string() : arg.substr(eq + 1));
        break;
      default: break;
    }
  }

  TQComPtr<tqtest::FakeContext> context(new tqtest::FakeContext());
  TQComPtr<TQLBCliModule> module(new TQLBCliModule());
  TQComPtr<ITQObject> o;
  Check(module->CreateLBCli(o.put()) == TQ_S_OK);
  auto* cli = static_cast<TQLBCli*>(static_cast<ITQLBCli*>(o.get()));
  cli->SetContext(context.get());
  cli->SetStore(store.get());
  Check(cli->InitMainServer() == TQ_S_OK);
  for (int pass = 0; pass < 2; ++pass) {
    Check(cli->Initialize() == TQ_S_OK);
    CheckLists(cli);
  }
  // In this order: the client before its module, the context and the store.
  o.reset();
  module.reset();
  context.reset();
  return 0;
}
