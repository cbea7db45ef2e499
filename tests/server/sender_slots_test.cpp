// A worker's sender slots: a slot given back is the next one taken, and a
// slot is never given to two senders at once.
#include "server/sender_slots.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "server/copied_body.hpp"
#include "server/sendfile_body.hpp"

namespace tessel {
namespace {

TEST(SenderSlots, ASlotIsReusedOnlyOnceItsSenderIsGone) {
  SenderSlots slots;
  std::vector<SenderPtr> live;
  std::set<const void*> seen;
  for (int i = 0; i < 4; ++i) {
    live.push_back(i % 2 ? slots.make<SendfileBody>(FileBody{{}, 0, 10}) : slots.make<CopiedBody>(FileBody{{}, 0, 10}));
    EXPECT_TRUE(seen.insert(live.back().get()).second) << "a slot given to two live senders";
  }
  const void* freed = live[1].get();
  live[1].reset();
  SenderPtr next = slots.make<CopiedBody>(FileBody{{}, 5, 10});
  EXPECT_EQ(next.get(), freed);
  EXPECT_EQ(next->offset(), 5u);
  EXPECT_EQ(next->remaining(), 10u);
}

}  // namespace
}  // namespace tessel
