#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"

namespace corvane {
namespace {

TEST(Error, WrapKeepsCauseAndStatus) {
  Error cause("connection refused");
  Error e = Error::Wrap("Не удалось связаться с сервером: ", cause);
  EXPECT_EQ(e.Text(), "Не удалось связаться с сервером: connection refused");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "connection refused");
  EXPECT_TRUE(e.Has("connection refused"));
  EXPECT_FALSE(e.IsAPI());
  Error api = Error::API(409, "stale");
  EXPECT_EQ(api.Status(), 409);
  EXPECT_EQ(api.Text(), "stale");
}

TEST(Base64, RoundTripBothAlphabets) {
  Bytes all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  for (size_t n = 0; n < 70; n++) {
    ByteView in(all.data() + 3 * n % 180, n);
    for (auto a : {Base64Alphabet::Standard, Base64Alphabet::URL}) {
      std::string t = Base64Encode(in, a);
      EXPECT_EQ(t.find('='), std::string::npos);
      auto back = Base64Decode(t, a);
      ASSERT_TRUE(back) << t;
      EXPECT_EQ(*back, Bytes(in.begin(), in.end()));
    }
  }
  EXPECT_EQ(Base64Encode(AsBytes("\xfb\xff"), Base64Alphabet::Standard), "+/8");
  EXPECT_EQ(Base64Encode(AsBytes("\xfb\xff"), Base64Alphabet::URL), "-_8");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
  };
  for (auto c : {Case{"Zm8=", Base64Alphabet::Standard}, Case{"Zm9v\n", Base64Alphabet::Standard},
                 Case{"+/8", Base64Alphabet::URL}, Case{"-_8", Base64Alphabet::Standard}, Case{"Zm9", Base64Alphabet::URL},
                 Case{"A", Base64Alphabet::Standard}, Case{"Zh", Base64Alphabet::Standard}})
    EXPECT_FALSE(Base64Decode(c.text, c.alphabet)) << c.text;
  EXPECT_EQ(*Base64Decode("Zm8", Base64Alphabet::Standard), Bytes({'f', 'o'}));
  EXPECT_TRUE(Base64Decode("", Base64Alphabet::URL)->empty());
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xAB, 0xff}), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), (Bytes{0x00, 0xAB, 0xff}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(UTF, RoundTripAndReplacement) {
  std::string s = "Сеть · \xF0\x9F\x98\x80 ok";
  auto w = UTF8ToUTF16(s);
  EXPECT_EQ(UTF16ToUTF8(w), s);
  EXPECT_EQ(Narrow(Widen(s)), s);
  EXPECT_EQ(w.size(), 12u);  // the emoji is a surrogate pair
  EXPECT_EQ(UTF16ToUTF8(UTF8ToUTF16("a\xC0\xAF" "b")), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(UTF16ToUTF8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// Every byte that starts no valid sequence is one U+FFFD, and decoding goes on after it.
TEST(UTF, InvalidBytesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xF5\x80\x80", r + r + r},  // F5..FF lead nothing
      {"pc\xF8\x80\x80", "pc" + r + r + r},
      {"\xFF\xBF\xBF" "a", r + r + r + "a"},
      {"\xF5\x80\x80\x80", r + r + r + r},
      {"\xC1\xBF", r + r},                  // overlong two-byte form
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE2\x82", r + r},                  // cut short
      {"\x80" "a", r + "a"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF16ToUTF8(UTF8ToUTF16(c.in)), c.out) << HexEncode(AsBytes(c.in));
    EXPECT_EQ(Narrow(Widen(c.in)), c.out) << HexEncode(AsBytes(c.in));
  }
}

TEST(Log, LineShape) {
  std::string line = log::Logger::Format(1765771200123456789LL, log::Level::Info, "client_started", {{"version", "0.2.0"}});
  EXPECT_EQ(line,
            "{\"time\":\"2025-12-15T04:00:00.123456789Z\",\"level\":\"INFO\",\"msg\":\"client_started\","
            "\"version\":\"0.2.0\"}\n");
  std::string warn = log::Logger::Format(0, log::Level::Warn, "client_operation_failed", {{"message", "a\"b\nс"}});
  EXPECT_NE(warn.find("\"message\":\"a\\\"b\\nс\""), std::string::npos) << warn;
}

TEST(Log, BelowInfoIsDropped) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  log::Logger l(f);
  l.Write(log::Level::Debug, "noise");
  l.Write(log::Level::Warn, "w", {{"a", "1"}, {"b", "2"}});
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string out(buf, n);
  EXPECT_EQ(out.find("noise"), std::string::npos);
  EXPECT_NE(out.find("\"msg\":\"w\",\"a\":\"1\",\"b\":\"2\"}"), std::string::npos) << out;
}

TEST(Context, CancelPropagatesToChildrenAndHooks) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  std::atomic<int> hooks = 0;
  grandchild.OnCancel([&] { hooks++; });
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(hooks, 1);
  grandchild.OnCancel([&] { hooks++; });  // already ended: runs at once
  EXPECT_EQ(hooks, 2);
  EXPECT_FALSE(child.WaitFor(std::chrono::hours(1)));
}

TEST(Context, RemovedHookDoesNotRun) {
  Context c = Context::Background().WithCancel();
  bool ran = false;
  {
    CancelGuard g(c, [&] { ran = true; });
  }
  c.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, RemovingARunningHookWaitsForIt) {
  Context c = Context::Background().WithCancel();
  std::atomic<bool> started = false, finished = false;
  std::thread t;
  {
    CancelGuard g(c, [&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
    t = std::thread([c] { c.Cancel(); });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished);  // the guard's owner may now free what the hook used
  t.join();
}

TEST(Context, DeadlineEndsWaitAndRunsHooks) {
  Context c = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  std::atomic<bool> hook = false;
  c.OnCancel([&] { hook = true; });
  EXPECT_FALSE(c.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(c.Done());
  c.Wait();
  EXPECT_TRUE(hook);
  // A child cannot outlive its parent's deadline.
  EXPECT_LE(c.WithTimeout(std::chrono::hours(1)).Deadline(), c.Deadline());
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  Context c = Context::Background().WithCancel();
  std::thread t([c] { c.Cancel(); });
  c.Wait();
  t.join();
  EXPECT_TRUE(c.Done());
}

TEST(Context, WaitForSleepsWhenNotCancelled) {
  Context c = Context::Background();
  EXPECT_TRUE(c.WaitFor(std::chrono::milliseconds(5)));
}

}  // namespace
}  // namespace corvane
