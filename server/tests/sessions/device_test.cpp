/*
 * Feeds user agent strings to describe_device and compares the exact label it returns, one table
 * row per case. Many of the strings carry several player or platform names at once, so the rows
 * fix which name wins as well as which names are known. The last rows cover an empty agent and
 * agents without a known player.
 */
#include "sessions/device.h"

#include <gtest/gtest.h>

namespace quillmar::sessions {
namespace {

TEST(DescribeDeviceTest, PlayerAndPlatformByTheFirstMatchingRow) {
  struct Case {
    const char* user_agent;
    const char* device;
  };
  // The Edge row also contains Chrome and Safari, and the Android row also says Linux, so the more
  // specific name has to be tried before the ones it travels with. When no platform is found the
  // "on" part is left out, as for VLC.
  const Case cases[] = {
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "Safari on Mac"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.0.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
       "Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox on Linux"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 CriOS/120.0 Mobile/15E148 "
       "Safari/604.1",
       "Chrome on iPhone"},
      {"AppleCoreMedia/1.0.0.21B74 (iPad; U; CPU OS 17_1 like Mac OS X)", "Safari on iPad"},
      {"Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) Chrome/120.0 OPR/105.0", "Opera on ChromeOS"},
      {"Mozilla/5.0 (SMART-TV; Linux; Tizen 6.0) SamsungBrowser/4.0 Chrome/76.0 TV Safari/537.36", "Chrome on a TV"},
      {"Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36", "A player on a TV"},
      {"Quillmar/1.1.0 (Android 14)", "Quillmar app on Android"},
      {"Kodi/20.2 (X11; Linux x86_64)", "Kodi on Linux"},
      {"VLC/3.0.20 LibVLC/3.0.20", "VLC"},
      {"", "Unknown player"},
      {"curl/7.88.1", "A player"},
      {"quillmar/1.1.0", "A player"},  // the test is case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(describe_device(c.user_agent), c.device) << c.user_agent;
}

}  // namespace
}  // namespace quillmar::sessions
