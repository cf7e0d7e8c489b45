/*
 * Checks when a lock becomes poisoned: an exception that leaves the guard's scope does it, while a
 * normal release, a moved guard or an unwinding already under way does not.
 */
#include "util/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using halvenor::util::PoisonableMutex;

TEST(PoisonableMutex, AnExceptionLeavingTheHolderPoisonsItForGood) {
  PoisonableMutex m;
  { auto g = m.lock(); EXPECT_FALSE(g.poisoned()); }
  EXPECT_FALSE(m.poisoned());
  EXPECT_THROW(
      {
        auto g = m.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(m.poisoned());
  auto g = m.lock();  // still lockable, and says so
  EXPECT_TRUE(g.poisoned());
}

TEST(PoisonableMutex, AGuardTakenWhileAnotherExceptionUnwindsOnlyCountsItsOwn) {
  PoisonableMutex m;
  struct TakesLockWhileUnwinding {
    PoisonableMutex& m;
    // One exception is in flight both when this guard is taken and when it is released, so none
    // began while it was held.
    ~TakesLockWhileUnwinding() { auto g = m.lock(); }  // ends normally
  };
  try {
    TakesLockWhileUnwinding t{m};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(m.poisoned());
}

TEST(PoisonableMutex, TryLockAndMovedGuards) {
  PoisonableMutex m;
  auto g = m.lock();
  // A second thread tries, since this one already holds the lock.
  std::thread([&] { EXPECT_FALSE(m.try_lock().has_value()); }).join();
  PoisonableMutex::Guard moved = std::move(g);
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  std::thread([&] { EXPECT_TRUE(m.try_lock().has_value()); }).join();
  EXPECT_FALSE(m.poisoned());
}
