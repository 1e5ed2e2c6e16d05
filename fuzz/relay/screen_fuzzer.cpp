// Feeds arbitrary pane screens to screen recognition with recorded keys and posts, and checks
// that only the answers' keys would be pressed and only well-formed questions posted.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/json.hpp"
#include "relay/menu.hpp"
#include "relay/screen_recognition.hpp"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int width = data[0];  // 0: unknown
  const std::string screen(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string plain = relay::StripEscapes(screen);
  if (plain.size() > screen.size()) throw std::logic_error("stripping grew the screen");
  const std::string url = relay::ExtractOAuthURL(plain, width);
  if (!url.empty()) {
    if (url.find("oauth/authorize?") == std::string::npos)
      throw std::logic_error("not a sign-in URL");
    if (url.find_first_of(" \t\n\r\f") != std::string::npos)
      throw std::logic_error("URL with blanks");
  }
  (void)relay::SessionSizeText(plain);

  if (auto menu = relay::ParseMenu(plain)) {
    if (menu->options.empty() || menu->selected >= menu->options.size()) {
      throw std::logic_error("menu without its selected option");
    }
    if (auto yes = relay::AcceptingOption(*menu); yes && relay::Refuses(menu->options[*yes])) {
      throw std::logic_error("accepting an option that refuses");
    }
  }

  int posts = 0;
  relay::ScreenActions actions{
      [](const std::string& key) {
        if (key != "Enter" && key != "Down" && key != "Up")
          throw std::logic_error("unexpected key " + key);
      },
      [&](const std::string& json) -> Status {
        ++posts;
        auto parsed = ParseJson(json);
        if (!parsed || !parsed->is_object()) throw std::logic_error("post is not a JSON object");
        const std::string subtype = JsonStr(*parsed, "subtype");
        if (subtype != "zel_pane" && subtype != "onboarding_external") {
          throw std::logic_error("unexpected subtype " + subtype);
        }
        // Every other post fails, so the retry paths run too.
        if (posts % 2 == 0) return Fail("connection refused");
        return Ok();
      },
      [](std::chrono::milliseconds) {},
      [width] { return width; },
      // The pane goes on showing the same screen, so a moved selection never shows.
      [&plain] { return plain; },
  };
  for (bool jobMode : {false, true}) {
    relay::ScreenRecognizer recognizer("s1", jobMode, actions);
    recognizer.CheckTrustPrompt(screen, "");
    recognizer.CheckTrustPrompt(screen, "/work");
    recognizer.Recognize(plain);
    recognizer.Recognize(plain);
  }
  // Six kinds of question, each at most twice per recognizer (a failed post is retried).
  if (posts > 2 * 2 * 6) throw std::logic_error("too many posts");
  return 0;
}
