/*
 * Compares the whole setup banner, spacing included, for a server not yet linked to an account.
 * The port comes from the bind address, and a loopback address in the list isn't repeated beside
 * the localhost line.
 */
#include "main/console.h"

#include <gtest/gtest.h>

namespace quillmar::startup {
namespace {

const char* HEAD = "\n\n  This Quillmar server isn't linked to an account yet, so it won't share or play anything.\n"
                   "  Open its setup page in a browser on the same network to link it:";

TEST(SetupBannerTest, Lines) {
  EXPECT_EQ(setup_banner("0.0.0.0:32600", {"http://127.0.0.1:32600", "http://192.168.1.5:32600"}, false),
            std::string(HEAD) + "\n      http://localhost:32600 on this machine\n      http://192.168.1.5:32600\n");
  EXPECT_EQ(setup_banner("0.0.0.0:32600", {}, false),
            std::string(HEAD) + "\n      http://localhost:32600 on this machine\n");
  // With the flag set, the given address is left out and a placeholder for the machine's address
  // is shown instead.
  EXPECT_EQ(setup_banner("0.0.0.0:32600", {"http://192.168.1.5:32600"}, true),
            std::string(HEAD) + "\n      http://localhost:32600 on this machine"
                                "\n      http://<this machine's address>:32600 from another device\n");
}

}  // namespace
}  // namespace quillmar::startup
