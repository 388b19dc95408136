// The bean store manager: identifiers, their text form, and passivation
// files under a real directory.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ebfixture.h"
#include "tqbuffer.h"
#include "tqstream.h"

namespace {

using ebtest::EbEnv;
using ebtest::kClass;

// Runs a bean store manager against a real directory: it makes identifiers, stores, loads and
// destroys their state, and turns identifiers into text and back. The fixture supplies the
// manager, its context and a recorder of calls and log messages, and the two helpers read state
// either straight from disk or through the manager. State lies under a base path, in a directory
// named by these 32 GUID digits, in a file named by the store key in hexadecimal. The base path
// comes from the context, so a test that changes it does so before the first file call.
const char kDigits[] = "123456789ABCDEF00123456789ABCDEF";

// Reads past the manager, so what Store wrote is checked without relying on Load. A file that
// cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns an empty string when Load hands out no buffer, so callers check the status in st to tell
// a failure from a result.
std::string LoadText(TQEBStoreMgr* mgr, ITQEBObjectId* id, TQSTATUS* st) {
  TQComPtr<ITQBuffer> buf;
  *st = mgr->Load(id, buf.put());
  std::string out;
  if (buf) {
    out.assign(reinterpret_cast<char*>(buf->GetAddress()), buf->GetSize());
  }
  return out;
}

using StoreMgr = EbEnv;

TEST_F(StoreMgr, FileNamesOfHomeStatelessAndUnnamedIdentifiers) {
  TQComPtr<ITQEBObjectId> home = HomeId();
  TQComPtr<ITQEBObjectId> stateless;
  TQComPtr<ITQEBObjectId> unnamed;
  ASSERT_EQ(mgr_->CreateStatelessBeanId(kClass, 0, 0, stateless.put()), TQ_S_OK);
  ASSERT_EQ(mgr_->CreateUnnamedId(kClass, 1, 0, 0, 5, unnamed.put()), TQ_S_OK);
  const std::string classDir = dir_ + "/EBStore/" + kDigits;
  struct Case {
    ITQEBObjectId* id;
    const char* file;
  } cases[] = {{home.get(), "01"}, {stateless.get(), "02"}, {unnamed.get(), "61626300"}};
  for (const Case& c : cases) {
    char name[256];
    ASSERT_EQ(mgr_->GetFilename(c.id, name, sizeof name), TQ_S_OK);
    EXPECT_EQ(std::string(name), classDir + "/" + c.file);
    unsigned char data[] = "state";
    // Stores five bytes and leaves out the literal's NUL, which is why the file must read back as
    // exactly "state".
    ASSERT_EQ(mgr_->Store(c.id, data, 5), TQ_S_OK);
    EXPECT_EQ(ReadFile(classDir + "/" + c.file), "state");
    struct stat st {};
    ASSERT_EQ(stat((classDir + "/" + c.file).c_str(), &st), 0);
    // The mask drops the file type bits. State is readable and writable by its owner alone, and
    // the class directory below is likewise closed to others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st {};
  ASSERT_EQ(stat(classDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  TQULONG f1 = 0, type = 9;
  char stateless_flag = 0;
  stateless->GetFlags1(&f1);
  stateless->IsStateless(&stateless_flag);
  // Zero was passed for the flags, so the 1 was set by CreateStatelessBeanId.
  EXPECT_EQ(f1, 1u);
  EXPECT_EQ(stateless_flag, 1);
  home->GetType(&type);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(rec_.Calls().back(), "sessionid.NewSessionID 0 79");
  // The generator is fetched once.
  TQComPtr<ITQEBObjectId> again;
  ASSERT_EQ(mgr_->CreateUnnamedId(kClass, 2, 0, 0, 0, again.put()), TQ_S_OK);
  // Two unnamed identifiers were made, and the same generator counted both calls.
  EXPECT_EQ(ids_->Calls(), 2);
}

TEST_F(StoreMgr, StorePathOfTheEngineKeyWins) {
  TQComPtr<tqtest::MemKey> current(new tqtest::MemKey);
  std::string other = dir_ + "/elsewhere";
  // The configured path replaces the whole base: no "EBStore" part is added to it, only the class
  // directory and the file name.
  current->PutString("EB", "StorePath", other);
  ctx_->SetObject("IID_ITQGDSKey_Current", 0, 0, 0, current->AsObject(), nullptr, nullptr, 0);
  current.reset();
  TQComPtr<ITQEBObjectId> home = HomeId();
  char name[256];
  ASSERT_EQ(mgr_->GetFilename(home.get(), name, sizeof name), TQ_S_OK);
  EXPECT_EQ(std::string(name), other + "/" + kDigits + "/01");
}

TEST_F(StoreMgr, StoreThenShorterStoreThenLoad) {
  TQComPtr<ITQEBObjectId> home = HomeId();
  std::vector<unsigned char> big(100, 'x'), small(10, 'y');
  ASSERT_EQ(mgr_->Store(home.get(), big.data(), 100), TQ_S_OK);
  ASSERT_EQ(mgr_->Store(home.get(), small.data(), 10), TQ_S_OK);
  TQSTATUS st = 1;
  // Writing 10 bytes over the old file without cutting it would leave 90 bytes of 'x' behind them.
  EXPECT_EQ(LoadText(mgr_.get(), home.get(), &st), std::string(10, 'y'));
  EXPECT_EQ(st, TQ_S_OK);
  EXPECT_EQ(ReadFile(dir_ + "/EBStore/" + kDigits + "/01").size(), 10u);
  // Nothing is left beside the file.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/EBStore/" + kDigits)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(mgr_->Destroy(home.get()), TQ_S_OK);
  // The second call finds no file and fails, so destroying is not silently repeatable. The class
  // directory stays in place after its last file is gone.
  EXPECT_EQ(mgr_->Destroy(home.get()), TQ_E_FAIL);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/EBStore/" + kDigits));
}

TEST_F(StoreMgr, MissingOrEmptyFileIsNoState) {
  TQComPtr<ITQEBObjectId> home = HomeId();
  TQSTATUS st = 0;
  LoadText(mgr_.get(), home.get(), &st);
  EXPECT_EQ(st, TQ_E_NOTUSABLE);
  EXPECT_EQ(Logged(TQEB_MSG_NOSTATE), 1);
  // Makes an empty file. The class directory must exist by now, since neither this nor
  // create_directory below makes missing parents.
  std::ofstream(dir_ + "/EBStore/" + kDigits + "/01").close();
  LoadText(mgr_.get(), home.get(), &st);
  EXPECT_EQ(st, TQ_E_NOTUSABLE);
  // The count runs on through the test, so 2 means one more message for the empty file.
  EXPECT_EQ(Logged(TQEB_MSG_NOSTATE), 2);
  // A directory where the file should be cannot be read.
  std::filesystem::remove(dir_ + "/EBStore/" + kDigits + "/01");
  // The file had to be removed first, as a directory cannot be made under a name in use. This case
  // gets its own status and message: something is there but cannot be read, which is not the same
  // as no state.
  std::filesystem::create_directory(dir_ + "/EBStore/" + kDigits + "/01");
  LoadText(mgr_.get(), home.get(), &st);
  EXPECT_EQ(st, TQ_E_FAIL);
  EXPECT_EQ(Logged(TQEB_MSG_READFAILED), 1);
}

TEST_F(StoreMgr, FailedWriteKeepsTheOldState) {
  TQComPtr<ITQEBObjectId> home = HomeId();
  std::vector<unsigned char> old(100, 'o'), fresh(4096, 'n');
  ASSERT_EQ(mgr_->Store(home.get(), old.data(), 100), TQ_S_OK);
  // Files may not grow beyond 1000 bytes: the write of 4096 falls short.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write reports the error instead, so this has to come before the limit is set.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = saved;
  // Only the soft limit is lowered; the hard one stays, so the old value can be put back without
  // privileges.
  lim.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &lim);
  TQSTATUS st = mgr_->Store(home.get(), fresh.data(), TQULONG(fresh.size()));
  // The limit holds for the whole process, so it is lifted before any check runs that might itself
  // write to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, prev);
  EXPECT_EQ(st, TQ_E_FAIL);
  EXPECT_EQ(Logged(TQEB_MSG_WRITEFAILED), 1);
  TQSTATUS lst = 1;
  // The old 100 bytes are still there, so the new state was not written over them in place.
  EXPECT_EQ(LoadText(mgr_.get(), home.get(), &lst), std::string(100, 'o'));
  EXPECT_EQ(lst, TQ_S_OK);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ + "/EBStore/" + kDigits)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // the aside file is gone
}

TEST_F(StoreMgr, ArgumentAndKeyLimits) {
  TQComPtr<ITQEBObjectId> home = HomeId();
  unsigned char data[1] = {1};
  EXPECT_EQ(mgr_->Store(nullptr, data, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr_->Store(home.get(), nullptr, 1), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr_->Store(home.get(), data, 0), TQ_E_INVALIDARG);
  TQComPtr<ITQBuffer> buf;
  EXPECT_EQ(mgr_->Load(nullptr, buf.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr_->Load(home.get(), nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr_->Destroy(nullptr), TQ_E_INVALIDARG);
  char name[256];
  EXPECT_EQ(mgr_->GetFilename(home.get(), nullptr, 256), TQ_E_INVALIDARG);
  const std::size_t need = dir_.size() + std::strlen("/EBStore/") + 32 + 3 + 2;  // + "/" + "01" + NUL... at least
  // The path is 9 + 32 + 3 = 44 characters longer than dir_ and needs one more for the NUL. The
  // size passed is 43 more, two bytes too few.
  EXPECT_EQ(mgr_->GetFilename(home.get(), name, TQULONG(need - 3)), TQ_E_INVALIDARG);
  // A 128-byte key has no file name; a 64-byte one has.
  std::vector<unsigned char> key(128, 0x5a);
  // In hexadecimal 128 bytes need 256 digits, one more than the 255 that common file systems allow
  // in a name; 64 bytes need 128. Making the identifier works for both, and only the file calls
  // refuse the long one.
  for (TQULONG n : {128u, 64u}) {
    TQComPtr<ITQEBObjectId> named;
    ASSERT_EQ(mgr_->CreateNamedId(kClass, 2, 0, 0, key.data(), n, 0, named.put()), TQ_S_OK);
    TQSTATUS expect = n == 128 ? TQ_E_INVALIDARG : TQ_S_OK;
    // The order counts for the 64-byte key: Load needs the state stored here, and Destroy needs
    // the file still to be there.
    EXPECT_EQ(mgr_->Store(named.get(), data, 1), expect);
    TQSTATUS st = 0;
    LoadText(mgr_.get(), named.get(), &st);
    EXPECT_EQ(st, expect);
    EXPECT_EQ(mgr_->Destroy(named.get()), expect);
  }
  ITQObject* o = nullptr;
  EXPECT_EQ(mgr_->Register(0, "x", nullptr), TQ_E_FAIL);
  EXPECT_EQ(mgr_->Unregister(0, &o), TQ_E_FAIL);
  EXPECT_EQ(mgr_->Lookup(0, &o), TQ_E_FAIL);
}

TEST_F(StoreMgr, NoBasePathFailsEveryFileCallAndTriesAgain) {
  TQComPtr<tqtest::FakeStore> empty(new tqtest::FakeStore);
  // Put in place before the first file call, so that the manager meets a configuration without a
  // base path.
  ctx_->SetObject("IID_ITQModuleGDS", 0, 0, 0, empty->AsObject(), nullptr, nullptr, 0);
  empty.reset();
  TQComPtr<ITQEBObjectId> home = HomeId();
  unsigned char data[1] = {1};
  EXPECT_NE(mgr_->Store(home.get(), data, 1), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  EXPECT_NE(mgr_->Load(home.get(), buf.put()), TQ_S_OK);
  EXPECT_NE(mgr_->Destroy(home.get()), TQ_S_OK);
  ctx_->SetObject("IID_ITQModuleGDS", 0, 0, 0, store_->AsObject(), nullptr, nullptr, 0);
  // The same manager works once the configuration is back, so the earlier failure was not kept as
  // a lasting result.
  EXPECT_EQ(mgr_->Store(home.get(), data, 1), TQ_S_OK);
}

TEST_F(StoreMgr, TextFormRoundTripsInEitherCase) {
  TQComPtr<ITQEBObjectId> home = HomeId();
  // The text has two digits a byte: 5 bytes of frame and 41 of block make 92 digits, and the NUL
  // makes 93. With room for 92 the call is refused, not cut short.
  char text[93];
  EXPECT_EQ(mgr_->IdToString(home.get(), text, 92), TQ_E_INVALIDARG);
  ASSERT_EQ(mgr_->IdToString(home.get(), text, 93), TQ_S_OK);
  EXPECT_EQ(std::strlen(text), 92u);
  EXPECT_EQ(std::string(text, 10), "0100000029");  // present marker, length 41
  std::string upper = text;
  for (char& c : upper) c = char(std::toupper(c));
  for (const std::string& t : {std::string(text), upper}) {
    TQComPtr<ITQEBObjectId> back;
    ASSERT_EQ(mgr_->StringToId(t.c_str(), back.put()), TQ_S_OK);
    char eq = 0;
    EXPECT_EQ(home->Equals(back.get(), &eq), TQ_S_OK);
    EXPECT_EQ(eq, 1);
  }
  ITQEBObjectId* none = reinterpret_cast<ITQEBObjectId*>(1);
  // Three digits do not make whole bytes. The false address in none must become null even though
  // the call fails.
  EXPECT_EQ(mgr_->StringToId("012", &none), TQ_E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(mgr_->StringToId(nullptr, &none), TQ_E_INVALIDARG);
  EXPECT_EQ(mgr_->StringToId("01", nullptr), TQ_E_INVALIDARG);
  // A null object frame, a short block, a non-hexadecimal text: no identifier.
  for (const char* bad : {"0000000000", "01000000290000", "zz"}) {
    none = reinterpret_cast<ITQEBObjectId*>(1);
    // Only failure is asked for, not one status, because the texts break at different points.
    // "01000000290000" announces 41 bytes but brings two.
    EXPECT_NE(mgr_->StringToId(bad, &none), TQ_S_OK) << bad;
    EXPECT_EQ(none, nullptr);
  }
}

TEST_F(StoreMgr, UnmarshalIdReadsTheStreamForm) {
  TQComPtr<ITQEBObjectId> named;
  unsigned char key[] = {4, 5, 6};
  ASSERT_EQ(mgr_->CreateNamedId(kClass, 2, 3, 4, key, 3, 9, named.put()), TQ_S_OK);
  TQComPtr<ITQOutputStream> os;
  ASSERT_EQ(TQCreateOutputStream(TQSTREAM_PACKED, os.put()), TQ_S_OK);
  ASSERT_EQ(os->WriteObject(named.get()), TQ_S_OK);
  TQComPtr<ITQBuffer> buf;
  ASSERT_EQ(os->ToBuffer(buf.put()), TQ_S_OK);
  // Five bytes of object frame, then the block of 40 bytes and a 3-byte key.
  EXPECT_EQ(buf->GetSize(), 5u + 43u);
  TQComPtr<ITQInputStream> is;
  ASSERT_EQ(TQCreateInputStreamByBuf(TQSTREAM_PACKED, buf.get(), is.put()), TQ_S_OK);
  TQComPtr<ITQEBObjectId> back;
  ASSERT_EQ(mgr_->UnmarshalId(is.get(), back.put()), TQ_S_OK);
  TQULONG r = 1, sid = 0;
  EXPECT_EQ(named->Compare(back.get(), &r), TQ_S_OK);
  EXPECT_EQ(r, 0u);
  back->GetStoreId(&sid);
  EXPECT_EQ(sid, 9u);
  EXPECT_EQ(mgr_->UnmarshalId(is.get(), nullptr), TQ_E_INVALIDARG);
  // Releases the identifier just read; the next read goes into a raw pointer so that the null
  // written on failure can be seen.
  back.reset();
  // The stream is at its end now: the read fails and nothing is handed out.
  ITQEBObjectId* none = reinterpret_cast<ITQEBObjectId*>(1);
  EXPECT_NE(mgr_->UnmarshalId(is.get(), &none), TQ_S_OK);
  EXPECT_EQ(none, nullptr);
}

TEST_F(StoreMgr, UnnamedIdWithoutGeneratorOrWithItsFailure) {
  ITQEBObjectId* id = nullptr;
  rec_.SetStatus(TQ_E_BUFTOOSMALL);
  // The generator's own status comes back unchanged instead of a general failure.
  EXPECT_EQ(mgr_->CreateUnnamedId(kClass, 1, 0, 0, 0, &id), TQ_E_BUFTOOSMALL);
  EXPECT_EQ(id, nullptr);
  rec_.SetStatus(TQ_S_OK);
  // A second manager is needed because mgr_ has already fetched its generator and would not ask
  // the context again. This one still has to, and finds a null session object there.
  TQComPtr<TQEBStoreMgr> bare(new TQEBStoreMgr(module_.get()));
  ctx_->SetObject("IID_ITQModuleSession", 0, 0, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_NE(bare->CreateUnnamedId(kClass, 1, 0, 0, 0, &id), TQ_S_OK);
  EXPECT_EQ(id, nullptr);
}

}  // namespace
