#include "approval/approval_request.hpp"

#include <gtest/gtest.h>

namespace brind::approval {
namespace {

TEST(ApprovalRequest, KeepsKindTitleAndWholeTarget) {
    auto r = make_approval_request("command", "Run a command", "ls");
    EXPECT_EQ(r.kind, "command");
    EXPECT_EQ(r.title, "Run a command");
    EXPECT_EQ(r.full, "ls");
}

}  // namespace
}  // namespace brind::approval
