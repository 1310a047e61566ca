/*
 * Checks that Reporter returns real-time messages and ordinary lines in the order they were made,
 * and that take_all leaves nothing pending.
 */
#include "base/reporter.h"

#include <gtest/gtest.h>

namespace wendrel {
namespace {

TEST(Reporter, KeepsEventOrderAcrossRealTimeAndOtherLines) {
  Reporter r;
  r.line("first");
  r.rt_line(RtMessage::kOverflowRecovery);
  r.line("third");
  EXPECT_EQ(r.take_all(), (std::vector<std::string>{"first", rt_message_text(RtMessage::kOverflowRecovery), "third"}));
  EXPECT_FALSE(r.pending());
}

}  // namespace
}  // namespace wendrel
