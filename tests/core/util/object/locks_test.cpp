// Recursive mutex, counters, reader/writer locks, and the scoped hold over
// every kind of lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "portrt.h"
#include "rwlock/psrwlock.h"
#include "tqlockguard.h"
#include "tqmutex.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until cond() holds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// The writing thread of a PSRWLock, read under the record's lock.
PRThread* OwnerOf(PSRWLock* l) {
  PR_Lock(l->lock);
  PRThread* owner = l->owner;
  PR_Unlock(l->lock);
  return owner;
}

TEST(TqMutex, OwnerReentersAndOthersWaitForTheLastUnlock) {
  tqmutex m;
  tqmutex_lock(&m);
  tqmutex_lock(&m);
  tqmutex_lock(&m);
  EXPECT_EQ(m.count, 3u);

  std::atomic<bool> got{false};
  std::thread other([&] {
    tqmutex_lock(&m);
    got = true;
    tqmutex_unlock(&m);
  });
  tqmutex_unlock(&m);
  tqmutex_unlock(&m);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got) << "another thread is blocked until the last unlock";
  tqmutex_unlock(&m);
  other.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(m.count, 0u);
}

TEST(TqMutex, ExcludesOtherThreads) {
  tqmutex m;
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // Re-entry is what is tested; the analysis counts one hold at a time.
    ts.emplace_back([&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
      for (int k = 0; k < 20000; ++k) {
        TQLockGuard g(m);
        TQLockGuard again(m);  // re-entry inside the critical section
        ++counter;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(TqMutex, UnlockByNonHolderChangesNothing) {
  tqmutex m;
  tqmutex_unlock(&m);  // free mutex
  EXPECT_EQ(m.count, 0u);
  tqmutex_lock(&m);
  std::thread([&] { tqmutex_unlock(&m); }).join();
  EXPECT_EQ(m.count, 1u);
  tqmutex_unlock(&m);
  EXPECT_EQ(m.count, 0u);
}

TEST(TqMutex, SwitchedOffDoesNothing) {
  tqmutex m;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    tqmutex_lock(&m);
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
    tqmutex_unlock(&m);
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  EXPECT_EQ(tqlock_on.load(), 1);
  tqmutex_lockoff();
  EXPECT_EQ(tqmutex_lock(&m), 0u);  // returns at once although held elsewhere
  EXPECT_EQ(m.count, 1u);
  EXPECT_EQ(tqmutex_unlock(&m), 0u);
  EXPECT_EQ(m.count, 1u);
  tqmutex_lockon();
  EXPECT_EQ(tqlock_on.load(), 1);
  release = true;
  holder.join();
  EXPECT_EQ(m.count, 0u);
}

TEST(Sync, SetIncDec) {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  void* slot = nullptr;
  int a, b;
  EXPECT_EQ(TQSYNC_SET(&slot, &a, &mu), nullptr);
  EXPECT_EQ(TQSYNC_SET(&slot, &b, &mu), &a);
  EXPECT_EQ(slot, &b);
  TQULONG c = 0;
  EXPECT_EQ(TQSYNC_INC(&c, &mu), 1u);
  EXPECT_EQ(TQSYNC_INC(&c, &mu), 2u);
  EXPECT_EQ(TQSYNC_DEC(&c, &mu), 1u);
}

TEST(PSRWLock, CreateWithAndWithoutName) {
  PSRWLock* a = PS_NewRWLock(0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, nullptr);
  PSRWLock* b = PS_NewRWLock(7, "store");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "store");
  EXPECT_EQ(b->rank, 7u);
  PS_DestroyRWLock(a);
  PS_DestroyRWLock(b);
}

TEST(PSRWLock, ReadersShareTheLock) {
  PSRWLock* l = PS_NewRWLock(0, nullptr);
  std::atomic<int> inside{0}, peak{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      PS_RWLock_Rlock(l);
      int n = ++inside;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      eventually([&] { return peak.load() == 4; });
      --inside;
      PS_RWLock_Unlock(l);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(peak, 4);
  PS_DestroyRWLock(l);
}

TEST(PSRWLock, WaitingWriterBlocksNewReaders) {
  PSRWLock* l = PS_NewRWLock(0, nullptr);
  std::vector<int> order;
  std::mutex order_mu;
  auto note = [&](int v) {
    std::lock_guard<std::mutex> g(order_mu);
    order.push_back(v);
  };
  PS_RWLock_Rlock(l);  // first reader
  std::thread writer([&] {
    PS_RWLock_Wlock(l);
    note(1);
    std::this_thread::sleep_for(10ms);
    PS_RWLock_Unlock(l);
  });
  ASSERT_TRUE(eventually([&] {
    PR_Lock(l->lock);
    bool w = l->writers_waiting == 1;
    PR_Unlock(l->lock);
    return w;
  }));
  std::thread reader([&] {
    PS_RWLock_Rlock(l);  // must wait behind the writer
    note(2);
    PS_RWLock_Unlock(l);
  });
  ASSERT_TRUE(eventually([&] {
    PR_Lock(l->lock);
    bool r = l->readers_waiting == 1;
    PR_Unlock(l->lock);
    return r;
  }));
  PS_RWLock_Unlock(l);  // first reader leaves: the writer goes first
  writer.join();
  reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 2);
  PS_DestroyRWLock(l);
}

TEST(PSRWLock, LeavingWriterPrefersWritersThenReleasesAllReaders) {
  PSRWLock* l = PS_NewRWLock(0, nullptr);
  std::mutex mu;
  std::vector<char> order;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(c);
  };
  auto waiting = [&](TQULONG w, TQULONG r) {
    return eventually([&] {
      PR_Lock(l->lock);
      bool ok = l->writers_waiting == w && l->readers_waiting == r;
      PR_Unlock(l->lock);
      return ok;
    });
  };
  PS_RWLock_Wlock(l);
  EXPECT_EQ(l->count, -1);
  EXPECT_NE(OwnerOf(l), nullptr);
  std::atomic<int> readers_in{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      PS_RWLock_Rlock(l);
      note('r');
      ++readers_in;
      eventually([&] { return readers_in.load() == 3; });  // all inside together
      PS_RWLock_Unlock(l);
    });
  }
  ASSERT_TRUE(waiting(0, 3));
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      PS_RWLock_Wlock(l);
      note('w');
      std::this_thread::sleep_for(5ms);
      PS_RWLock_Unlock(l);
    });
  }
  ASSERT_TRUE(waiting(2, 3));
  PS_RWLock_Unlock(l);
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::string(order.begin(), order.end()), "wwrrr");
  EXPECT_EQ(readers_in, 3);
  EXPECT_EQ(l->count, 0);
  EXPECT_EQ(OwnerOf(l), nullptr);
  PS_DestroyRWLock(l);
}

TEST(TQRWLockObject, ModesAndCounting) {
  auto* l = new TQRWLock;  // raw: the test counts its references itself
  EXPECT_EQ(l->Init(static_cast<ITQContext*>(nullptr)), TQ_S_OK);
  EXPECT_EQ(l->Lock(2), TQ_S_OK);  // unknown mode: nothing
  EXPECT_EQ(l->Unlock(2), TQ_S_OK);
  EXPECT_EQ(l->Lock(0), TQ_S_OK);
  EXPECT_EQ(l->Lock(0), TQ_S_OK);  // a second reader, no writer waiting
  EXPECT_EQ(l->Unlock(0), TQ_S_OK);
  EXPECT_EQ(l->Unlock(0), TQ_S_OK);
  EXPECT_EQ(l->Lock(1), TQ_S_OK);
  EXPECT_EQ(l->Unlock(1), TQ_S_OK);
  EXPECT_EQ(l->AddRef(), 2u);
  EXPECT_EQ(l->Release(), 1u);
  EXPECT_EQ(l->Release(), 0u);
}

TEST(OETLockObject, LocksItsMutexForOneThreadAtATime) {
  auto* l = new OETLock;  // raw: the last release's count is checked
  TQComPtr<ITQLock> lock;
  ASSERT_EQ(l->QueryInterface(IID_ITQLock, lock.put_void()), TQ_S_OK);
  EXPECT_EQ(lock->Lock(5, nullptr, 0), TQ_S_OK);
  EXPECT_EQ(lock->Lock(5, nullptr, 0), TQ_S_OK);  // re-entry
  std::atomic<bool> got{false};
  std::thread t([&] {
    lock->Lock(0, nullptr, 0);
    got = true;
    lock->Unlock(0, nullptr, 0);
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got);
  EXPECT_EQ(lock->ChangeMode(1, 2, nullptr, 0), TQ_S_OK);
  lock->Unlock(0, nullptr, 0);
  lock->Unlock(0, nullptr, 0);
  t.join();
  EXPECT_TRUE(got);
  lock.reset();
  EXPECT_EQ(l->Release(), 0u);
}

// A hold keeps another thread's hold out until it is given back early, can
// be taken again, and is given back at the end of its scope.
// The check behind TQ_ASSERT for functions that need a tqmutex held: true
// on the holding thread only, through re-entry, and no longer once given back.
TEST(TqMutex, HeldOnlyByItsHolder) {
  tqmutex m;
  EXPECT_FALSE(tqmutex_held(m));
  {
    TQLockGuard g(m);
    EXPECT_TRUE(tqmutex_held(m));
    bool elsewhere = true;
    std::thread([&] { elsewhere = tqmutex_held(m); }).join();
    EXPECT_FALSE(elsewhere);
    tqmutex_lock(&m);
    tqmutex_unlock(&m);
    EXPECT_TRUE(tqmutex_held(m)) << "the outer hold remains";
  }
  EXPECT_FALSE(tqmutex_held(m));
}

// Repeated give-backs and takes are what is tested; the analysis rejects
// them as written.
template <class L>
void HoldExcludesUntilGivenBack(L& lock, int mode) TQ_NO_THREAD_SAFETY_ANALYSIS {
  {
    TQLockGuard hold(lock, mode);
    EXPECT_TRUE(hold.Held());
    std::atomic<bool> got{false};
    std::thread t([&] {
      TQLockGuard other(lock, mode);
      got = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got) << "held by the first hold";
    hold.Unlock();
    hold.Unlock();  // a second early give-back does nothing
    EXPECT_FALSE(hold.Held());
    t.join();
    EXPECT_TRUE(got);
    hold.Lock();
    hold.Lock();  // taken once only
    EXPECT_TRUE(hold.Held());
  }
  // Given back by the scope: another thread gets it at once.
  std::atomic<bool> free{false};
  std::thread([&] {
    TQLockGuard other(lock, mode);
    free = true;
  }).join();
  EXPECT_TRUE(free);
}

TEST(LockGuard, HoldsEveryKindOfLock) {
  {
    SCOPED_TRACE("pthread mutex");
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    HoldExcludesUntilGivenBack(m, 0);
    pthread_mutex_destroy(&m);
  }
  {
    SCOPED_TRACE("std::mutex");
    std::mutex m;
    HoldExcludesUntilGivenBack(m, 0);
  }
  {
    SCOPED_TRACE("tqmutex");
    tqmutex m;
    HoldExcludesUntilGivenBack(m, 0);
    EXPECT_EQ(m.count, 0u);
  }
  {
    SCOPED_TRACE("portable runtime lock");
    PRLock* l = PR_NewLock();
    ASSERT_NE(l, nullptr);
    HoldExcludesUntilGivenBack(*l, 0);
    PR_DestroyLock(l);
  }
  {
    SCOPED_TRACE("TQRWLock, write side");
    TQComPtr<TQRWLock> l(new TQRWLock);
    ASSERT_EQ(l->Init(static_cast<ITQContext*>(nullptr)), TQ_S_OK);
    HoldExcludesUntilGivenBack(*l.get(), 1);
  }
  {
    SCOPED_TRACE("ITQLock");
    TQComPtr<ITQLock> lock;
    ASSERT_EQ((new OETLock)->QueryInterface(IID_ITQLock, lock.put_void()), TQ_S_OK);
    lock->Release();  // the creation's reference; `lock` holds the other
    HoldExcludesUntilGivenBack(*lock.get(), 0);
  }
}

// The read side of a reader/writer hold is shared, its write side is not:
// the mode reaches the lock.
TEST(LockGuard, ReadHoldsShareAndWriteHoldsExclude) {
  TQComPtr<TQRWLock> l(new TQRWLock);
  ASSERT_EQ(l->Init(static_cast<ITQContext*>(nullptr)), TQ_S_OK);
  TQLockGuard read(*l.get(), 0);
  std::atomic<bool> reader{false}, writer{false};
  std::thread r([&] {
    TQLockGuard other(*l.get(), 0);
    reader = true;
  });
  r.join();
  EXPECT_TRUE(reader) << "a second reader shares the lock";
  std::thread w([&] {
    TQLockGuard other(*l.get(), 1);
    writer = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writer) << "a writer waits for the reader";
  read.Unlock();
  w.join();
  EXPECT_TRUE(writer);
}

}  // namespace
