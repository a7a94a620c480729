// What every fuzz target shares: a check that aborts (the fuzzer records an
// abort as a crash, with the input that caused it) and small input readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define VB_FUZZ_CHECK(cond, ...)                                                          \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fputc('\n', stderr);                                                     \
            std::abort();                                                                 \
        }                                                                                 \
    } while (false)

namespace vb_fuzz {

// VB_FUZZ_VERBOSE set: targets describe what they do on standard error, for
// reading a finding.
inline bool verbose() {
    static const bool on = std::getenv("VB_FUZZ_VERBOSE") != nullptr;
    return on;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes bytes off the front of the input to steer a target (chunk sizes,
// choices); 0 once the input is used up.
class Steering {
  public:
    explicit Steering(std::string_view bytes) : rest_(bytes) {}
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// True when the text holds a byte or code point that would drive a terminal:
// C0 controls, DEL, or a C1 control in its UTF-8 form (C2 80..C2 9F).
inline bool has_terminal_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace vb_fuzz
