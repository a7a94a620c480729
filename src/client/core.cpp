#include "client/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "blackjack.hpp"
#include "client/games/manager.hpp"
#include "client/games/response.hpp"
#include "client/games/roulette.hpp"
#include "client/ui.hpp"
#include "crash.hpp"
#include "roulette.hpp"

namespace vantor_bet::client::core {

namespace {

constexpr std::string_view NOT_CONNECTED = "Not connected. Use 'connect <ip>:<port>' first.";
constexpr std::int64_t BET_STEP = 10;
constexpr std::uint64_t CHIP_STEP = 10;
constexpr std::uint64_t MIN_CHIP = 10;

// ---- text helpers ---------------------------------------------------------------------------

// Decodes the UTF-8 sequence starting at `pos`; an ill-formed byte reads as itself so that it
// never counts as white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    std::size_t len = 1;
    char32_t cp = b0;
    if (b0 >= 0xC0 && b0 < 0xE0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {b0, 1};
    }
    if (pos + len > s.size()) return {b0, 1};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// Unicode White_Space: what users and servers may put around a word.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Byte length of the white space at the front of `s`.
std::size_t leading_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto [cp, len] = decode_at(s, pos);
        if (!is_space(cp)) break;
        pos += len;
    }
    return pos;
}

std::string_view trim_start(std::string_view s) {
    return s.substr(leading_space(s));
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    // Walk forward remembering where the last non-space character ended: UTF-8 cannot be
    // decoded backwards without re-synchronising anyway.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        auto [cp, len] = decode_at(s, pos);
        pos += len;
        if (!is_space(cp)) end = pos;
    }
    return s.substr(0, end);
}

// Words separated by runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
        auto [cp, len] = decode_at(s, pos);
        if (is_space(cp)) {
            if (word_start != std::string_view::npos) {
                words.push_back(s.substr(word_start, pos - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += len;
    }
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

// A signed decimal: an optional '+' or '-', then one or more digits, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Drops the last whole UTF-8 sequence of a line built from typed characters.
void pop_utf8(std::string& s) {
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    if (!s.empty()) s.pop_back();
}

// Server text on its way to the screen.
std::string safe(std::string_view server_text) {
    return ui::sanitize_server_text(server_text);
}

Effects one(Effect effect) {
    Effects effects;
    effects.push_back(std::move(effect));
    return effects;
}

Effects& append(Effects& to, Effects more) {
    for (auto& effect : more) to.push_back(std::move(effect));
    return to;
}

}  // namespace

Effects print_line(std::string line) {
    return one(Print{{std::move(line)}});
}

// =============================================================================================
// State and shared operations

ClientCore::ClientCore() : manager_(std::make_unique<games::GameManager>()) {}
ClientCore::~ClientCore() = default;
ClientCore::ClientCore(ClientCore&&) noexcept = default;
ClientCore& ClientCore::operator=(ClientCore&&) noexcept = default;

std::optional<Effect> ClientCore::prompt_effect() const {
    if (manager_->current() != nullptr) return std::nullopt;
    return Prompt{ui::input_cursor_column(ui::display_width(input_), 2), input_};
}

Effects ClientCore::prompt_effects() const {
    auto prompt = prompt_effect();
    return prompt ? one(std::move(*prompt)) : Effects{};
}

void ClientCore::set_connected(bool connected) {
    connected_ = connected;
    if (!connected) {
        user_.reset();
        pending_.reset();
        crash_started_.reset();
    }
}

void ClientCore::set_host_info(std::optional<std::string> host,
                               std::optional<std::string> fingerprint) {
    host_ = std::move(host);
    fingerprint_ = std::move(fingerprint);
}

void ClientCore::set_logged_in(std::optional<std::string> user) {
    user_ = std::move(user);
}

void ClientCore::set_balance(std::int64_t balance) {
    balance_ = balance;
    manager_->set_balance(balance);
}

bool ClientCore::is_live_game() const {
    const auto* game = manager_->current();
    if (game == nullptr) return false;
    if (game->name == "crash") return crash_started_.has_value();
    if (game->name == "blackjack") {
        const auto hand = manager_->blackjack_state();
        return hand && hand->phase == "player";
    }
    return false;
}

std::optional<std::vector<std::string>> ClientCore::board_lines() const {
    const auto* record = manager_->current();
    const auto* game = manager_->get_current_game();
    if (record == nullptr || game == nullptr) return std::nullopt;

    const std::string text = game->render(*record);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return lines;
}

Effects ClientCore::board_effects() const {
    auto lines = board_lines();
    return lines ? one(DrawBoard{std::move(*lines)}) : Effects{};
}

Effects ClientCore::refresh_board() const {
    return board_effects();
}

Effects ClientCore::exit_game() {
    manager_->end_game();
    return {ClearBoard{}, Print{{"Game exited."}}};
}

Effects ClientCore::error_on_board(std::string text) {
    // An error puts the crash board back to "ready" and forgets the round, so the live
    // multiplier of that round must stop too; a later round starts its own clock.
    if (const auto* game = manager_->current(); game != nullptr && game->name == "crash") {
        crash_started_.reset();
    }
    manager_->set_error(safe(text));
    return board_effects();
}

Effects ClientCore::apply_crash(crash::CrashState state) {
    balance_ = state.balance;
    if (state.phase == "running") {
        if (!crash_started_) crash_started_ = Clock::now();
    } else {
        crash_started_.reset();
    }
    manager_->apply_crash_state(std::move(state));
    return board_effects();
}

// =============================================================================================
// Keys

// ---- the command line -----------------------------------------------------------------------

struct ClientCore::Commands {
    // A submitted line cut at single blanks into the command word, the first argument and the
    // unsplit rest.
    struct Line {
        std::string_view word;
        std::size_t parts = 1;        // 1 to 3
        std::string_view arg;         // empty when parts < 2
        std::string_view after_word;  // everything after the first blank
    };

    using Handler = Effects (*)(ClientCore&, const Line&);

    static Effects handle(ClientCore& core, KeyCode key) {
        switch (key) {
            case key::Enter:
                return submit(core);
            case key::Backspace:
                pop_utf8(core.input_);
                return core.prompt_effects();
            case key::Up:
                if (core.history_pos_ == 0) return {};
                --core.history_pos_;
                core.input_ = core.history_[core.history_pos_];
                return core.prompt_effects();
            case key::Down:
                if (core.history_pos_ >= core.history_.size()) return {};
                ++core.history_pos_;
                if (core.history_pos_ == core.history_.size()) {
                    core.input_.clear();
                } else {
                    core.input_ = core.history_[core.history_pos_];
                }
                return core.prompt_effects();
            case key::Tab:
                return complete(core);
            case key::Interrupt:
                return one(Quit{});
            default:
                break;
        }
        if (!is_char(key)) return {};
        append_utf8(core.input_, static_cast<char32_t>(key));
        return core.prompt_effects();
    }

    static Effects complete(ClientCore& core) {
        const std::string_view typed = trim(core.input_);
        std::vector<std::string> matches;
        for (const auto& entry : ui::COMMAND_HELP) {
            if (entry.name.starts_with(typed)) matches.emplace_back(entry.name);
        }
        Effects effects;
        if (matches.size() >= 2) {
            effects.push_back(Print{ui::completion_lines(matches, 76)});
        } else if (matches.size() == 1) {
            core.input_ = matches.front();
        }
        return append(effects, core.prompt_effects());
    }

    static Effects submit(ClientCore& core) {
        const std::string line{trim(core.input_)};
        core.input_.clear();
        if (line.empty()) return {};
        ui::record_history(core.history_, line);
        core.history_pos_ = core.history_.size();

        Line parsed;
        const std::string_view view = line;
        const auto first = view.find(' ');
        parsed.word = view.substr(0, first);
        if (first != std::string_view::npos) {
            parsed.after_word = view.substr(first + 1);
            const auto second = parsed.after_word.find(' ');
            parsed.arg = parsed.after_word.substr(0, second);
            parsed.parts = second == std::string_view::npos ? 2 : 3;
        }
        return run(core, parsed);
    }

    static Effects run(ClientCore& core, const Line& line) {
        static constexpr std::array<std::pair<std::string_view, Handler>, 15> TABLE{{
            {"connect", connect},
            {"send", send},
            {"disconnect", disconnect},
            {"ping", ping},
            {"login", login},
            {"register", register_user},
            {"setcred", setcred},
            {"logout", logout},
            {"info", info},
            {"play", play},
            {"games", games},
            {"help", help},
            {"forget-host", forget_host},
            {"hosts", hosts},
            {"quit", quit},
        }};
        for (const auto& [word, handler] : TABLE) {
            if (word == line.word) return handler(core, line);
        }
        return help(core, line);
    }

    static Effects connect(ClientCore& core, const Line& line) {
        if (core.connected_) return print_line("Already connected. Disconnect first.");
        std::optional<std::string> address;
        if (line.parts >= 2) address.emplace(line.arg);
        return one(Interactive{Connect{std::move(address)}});
    }

    static Effects send(ClientCore& core, const Line& line) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        if (line.parts == 1) return print_line("Usage: send <message>");
        core.pending_ = PendingReply::Echo;
        return one(Send{std::string(line.after_word)});
    }

    static Effects disconnect(ClientCore& core, const Line&) {
        core.set_connected(false);
        core.manager_->end_game();
        return {ClearBoard{}, Disconnect{}, Print{{"Disconnected"}}};
    }

    static Effects ping(ClientCore& core, const Line&) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        core.pending_ = PendingReply::PingReply;
        return one(Send{"PING"});
    }

    static Effects login(ClientCore& core, const Line&) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        if (core.user_) return print_line("Already logged in as " + *core.user_);
        return one(Interactive{Login{}});
    }

    static Effects register_user(ClientCore& core, const Line&) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        return one(Interactive{Register{}});
    }

    static Effects setcred(ClientCore& core, const Line&) {
        if (!core.host_) return print_line("No host connected. Use 'connect <ip>:<port>' first.");
        return one(Interactive{SetCred{}});
    }

    static Effects logout(ClientCore& core, const Line&) {
        core.user_.reset();
        return print_line("Logged out");
    }

    static Effects info(ClientCore& core, const Line&) { return cmd_info(core); }

    // Connection lines, then "INFO" so the reply fills in the account.
    static Effects cmd_info(ClientCore& core) {
        if (!core.connected_) return print_line("Not connected to any host.");
        Effects effects;
        effects.push_back(Print{{"Connected to: " + core.host_.value_or("(unknown)")}});
        effects.push_back(Print{{"Fingerprint: " + core.fingerprint_.value_or("(not trusted)")}});
        core.pending_ = PendingReply::InfoReply;
        effects.push_back(Send{"INFO"});
        return effects;
    }

    static Effects play(ClientCore& core, const Line& line) {
        if (!core.connected_) return print_line(std::string(NOT_CONNECTED));
        if (!core.user_) return print_line("Not logged in. Use 'login' first.");
        if (line.parts == 1) return available_games(core, true);

        std::optional<std::int64_t> bet;
        if (line.parts == 3) {
            const auto parsed = ui::parse_bet_arg(line.after_word.substr(line.arg.size() + 1));
            if (!parsed) return print_line(parsed.error());
            // A bet beyond the signed range is held at its top; the server refuses it anyway.
            bet = static_cast<std::int64_t>(
                std::min<std::uint64_t>(*parsed, std::numeric_limits<std::int64_t>::max()));
        }
        if (!core.manager_->enter_game(line.arg)) return print_line("Failed to enter game");
        if (bet) (void)core.manager_->set_bet(*bet);
        if (core.balance_) core.manager_->set_balance(*core.balance_);

        Effects effects = core.board_effects();
        core.pending_ = PendingReply::InfoReply;
        effects.push_back(Send{"INFO"});
        return effects;
    }

    static Effects available_games(const ClientCore& core, bool with_usage) {
        std::vector<std::string> lines{"Available games:"};
        for (const auto& [key, name] : core.manager_->get_available_games()) {
            lines.push_back(fmt::format("  - {} ({})", key, name));
        }
        if (with_usage) {
            lines.emplace_back();
            lines.emplace_back("Usage: play <game> [bet]");
        }
        return one(Print{std::move(lines)});
    }

    static Effects games(ClientCore& core, const Line&) { return available_games(core, false); }

    static Effects help(ClientCore&, const Line&) { return one(Print{ui::help_lines()}); }

    static Effects forget_host(ClientCore& core, const Line& line) {
        if (line.parts >= 2) return one(ForgetHost{std::string(line.arg)});
        if (!core.host_) return print_line("Usage: forget-host <ip>:<port> (or connect first)");
        return one(ForgetHost{*core.host_});
    }

    static Effects hosts(ClientCore&, const Line&) { return one(ListHosts{}); }

    static Effects quit(ClientCore&, const Line&) { return one(Quit{}); }
};

// ---- game controls --------------------------------------------------------------------------

struct ClientCore::GameKeys {
    static Effects handle(ClientCore& core, KeyCode key) {
        if (key == key::Interrupt) return one(Quit{});
        const std::string& name = core.manager_->current()->name;
        if (name == "crash") return crash(core, key);
        if (name == "roulette") return roulette(core, key);
        if (name == "blackjack") return blackjack(core, key);
        return slots(core, key);
    }

    static bool raises_bet(KeyCode key) { return key == '+' || key == '='; }

    // The bet moves in steps of 10 and never below 10; frozen while a round is out.
    static Effects bet_step(ClientCore& core, std::int64_t delta) {
        (void)core.manager_->adjust_bet(delta);
        return core.board_effects();
    }

    // The board first, so the player sees "Spinning..." while the request is out.
    static Effects send_round(ClientCore& core, PendingReply kind, std::string request) {
        core.pending_ = kind;
        Effects effects = core.board_effects();
        effects.push_back(Send{std::move(request)});
        return effects;
    }

    // True (with the refusal on the board) when the known balance cannot cover the bet.
    static bool bet_exceeds_balance(const ClientCore& core) {
        return core.balance_ && core.manager_->current()->bet > *core.balance_;
    }

    static Effects slots(ClientCore& core, KeyCode key) {
        if (key == ' ') {
            auto request = core.manager_->spin_request();
            if (!request || !core.manager_->begin_spin()) return {};
            return send_round(core, PendingReply::SlotsSpin, std::move(*request));
        }
        if (raises_bet(key)) return bet_step(core, BET_STEP);
        if (key == '-') return bet_step(core, -BET_STEP);
        if (key == 'q' || key == key::Esc) return core.exit_game();
        return {};
    }

    static Effects roulette(ClientCore& core, KeyCode key) {
        auto& manager = *core.manager_;
        switch (key) {
            case key::Up:
                return move_cursor(core, games::Direction::Up);
            case key::Down:
                return move_cursor(core, games::Direction::Down);
            case key::Left:
                return move_cursor(core, games::Direction::Left);
            case key::Right:
                return move_cursor(core, games::Direction::Right);
            case key::Enter:
                return place_chip(core);
            case ' ':
                return spin_roulette(core);
            case '+':
            case '=': {
                // No upper limit on the chip; it saturates rather than wrapping to nothing.
                const std::uint64_t chip = manager.roulette_chip();
                constexpr auto top = std::numeric_limits<std::uint64_t>::max();
                manager.set_roulette_chip(chip > top - CHIP_STEP ? top : chip + CHIP_STEP);
                return core.board_effects();
            }
            case '-': {
                const std::uint64_t chip = manager.roulette_chip();
                manager.set_roulette_chip(
                    std::max(MIN_CHIP, chip > CHIP_STEP ? chip - CHIP_STEP : 0));
                return core.board_effects();
            }
            case 'c':
                manager.set_roulette_bets(roulette::Bets{});
                manager.set_roulette_status("place");
                return core.board_effects();
            case 'q':
                return core.exit_game();
            default:
                return {};
        }
    }

    static Effects move_cursor(ClientCore& core, games::Direction direction) {
        core.manager_->set_roulette_cursor(core.manager_->roulette_cursor().moved(direction));
        return core.board_effects();
    }

    static Effects place_chip(ClientCore& core) {
        auto& manager = *core.manager_;
        const auto target = manager.roulette_cursor().target();
        if (!target) return {};
        roulette::Bets bets = manager.roulette_bets();
        bets.add(*target, manager.roulette_chip());
        if (core.balance_ && !bets.chips.empty() && exceeds(bets.total(), *core.balance_)) {
            return core.error_on_board("Insufficient balance");
        }
        manager.set_roulette_bets(bets);
        manager.set_roulette_status("place");
        return core.board_effects();
    }

    // A total above a balance that may be negative (a negative balance covers nothing).
    static bool exceeds(std::uint64_t total, std::int64_t balance) {
        return total > static_cast<std::uint64_t>(std::max<std::int64_t>(balance, 0));
    }

    static Effects spin_roulette(ClientCore& core) {
        auto& manager = *core.manager_;
        const roulette::Bets bets = manager.roulette_bets();
        if (bets.is_empty()) return core.error_on_board("Place at least one bet");
        if (core.balance_ && exceeds(bets.total(), *core.balance_)) {
            return core.error_on_board("Insufficient balance");
        }
        auto request = manager.spin_request();
        if (!request || !manager.begin_spin()) return {};
        return send_round(core, PendingReply::RouletteSpin, std::move(*request));
    }

    static Effects blackjack(ClientCore& core, KeyCode key) {
        auto& manager = *core.manager_;
        const std::string status = manager.crash_status();  // the status word, "ready" if unset
        const auto hand = manager.blackjack_state();
        const bool open = status == "done" || status == "ready";
        const bool players_turn = hand && hand->phase == "player";

        if (key == ' ') {
            if (!open) return {};
            auto request = manager.spin_request();
            if (!request) return {};
            if (bet_exceeds_balance(core)) return core.error_on_board("Insufficient balance");
            manager.set_crash_status("dealing");
            return send_round(core, PendingReply::BlackjackDeal, std::move(*request));
        }
        if (raises_bet(key)) return open ? bet_step(core, BET_STEP) : Effects{};
        if (key == '-') return open ? bet_step(core, -BET_STEP) : Effects{};
        if (key == 'h' && players_turn) return blackjack_action(core, "hit");
        if (key == 's' && players_turn) return blackjack_action(core, "stand");
        if (key == 'd' && players_turn && offers_double(*hand)) {
            return blackjack_action(core, "double");
        }
        if (key == 'q') {
            if (!players_turn) return core.exit_game();
            manager.set_crash_status("forfeiting");
            core.pending_ = PendingReply::BlackjackForfeit;
            return one(Send{fmt::format("BLACKJACK_ACTION {} forfeit", hand->session_id)});
        }
        return {};
    }

    static bool offers_double(const blackjack::BlackjackState& hand) {
        return std::ranges::find(hand.actions, "double") != hand.actions.end();
    }

    // The reply redraws the board, so nothing is drawn here.
    static Effects blackjack_action(ClientCore& core, std::string_view action) {
        const auto hand = core.manager_->blackjack_state();
        if (!hand || hand->phase != "player") return {};
        if (action == "double" && !offers_double(*hand)) return {};
        core.pending_ = PendingReply::BlackjackAction;
        return one(Send{fmt::format("BLACKJACK_ACTION {} {}", hand->session_id, action)});
    }

    static Effects crash(ClientCore& core, KeyCode key) {
        auto& manager = *core.manager_;
        const std::string status = manager.crash_status();
        if (status == "running") {
            if (key == 'c' && !core.pending_) return cash_out_crash(core);
            if (key == 'q') {
                // A forfeit goes out even while a cash-out reply is awaited.
                const auto session = manager.crash_session_id();
                if (!session) return {};
                core.pending_ = PendingReply::CrashForfeit;
                return one(Send{"CRASH_FORFEIT " + *session});
            }
            return {};
        }
        if (key == ' ') {
            static constexpr std::array<std::string_view, 4> BETWEEN_ROUNDS{"crashed", "forfeit",
                                                                            "cashed", "ready"};
            if (core.pending_ ||
                std::ranges::find(BETWEEN_ROUNDS, status) == BETWEEN_ROUNDS.end()) {
                return {};
            }
            auto request = manager.spin_request();
            if (!request) return {};
            if (bet_exceeds_balance(core)) return core.error_on_board("Insufficient balance");
            manager.set_crash_status("starting");
            return send_round(core, PendingReply::CrashStart, std::move(*request));
        }
        if (raises_bet(key)) return bet_step(core, BET_STEP);
        if (key == '-') return bet_step(core, -BET_STEP);
        if (key == 'q') {
            core.crash_started_.reset();
            return core.exit_game();
        }
        return {};
    }

    static Effects cash_out_crash(ClientCore& core) {
        const auto session = core.manager_->crash_session_id();
        if (!session) return {};
        core.pending_ = PendingReply::CrashCashout;
        return one(Send{"CRASH_CASHOUT " + *session});
    }
};

// While a game is active every key is a game control and the command line is left alone.
Effects ClientCore::handle_key(KeyCode key) {
    if (manager_->current() != nullptr) return GameKeys::handle(*this, key);
    return Commands::handle(*this, key);
}

// =============================================================================================
// Replies, pushed lines and ticks

struct ClientCore::Replies {
    static Effects slots(ClientCore& core, std::string_view line) {
        auto response = games::parse_spin_response(line);
        if (!response) return core.error_on_board(std::move(response.error()));
        core.balance_ = response->balance;
        core.manager_->apply_result(std::move(*response));
        return core.board_effects();
    }

    static Effects roulette(ClientCore& core, std::string_view line) {
        auto response = games::parse_roulette_response(line);
        if (!response) return core.error_on_board(std::move(response.error()));
        core.balance_ = response->balance;
        const std::uint8_t number = response->number;
        core.manager_->apply_roulette_result(std::move(*response));
        return one(AnimateWheel{number, core.board_lines().value_or(std::vector<std::string>{})});
    }

    static Effects blackjack(ClientCore& core, std::string_view line) {
        auto state = games::parse_blackjack_response(line);
        if (!state) return core.error_on_board(std::move(state.error()));
        core.balance_ = state->balance;
        core.manager_->apply_blackjack_state(std::move(*state));
        return core.board_effects();
    }

    static Effects blackjack_forfeit(ClientCore& core, std::string_view line) {
        auto state = games::parse_blackjack_response(line);
        if (!state) return core.error_on_board(std::move(state.error()));
        core.manager_->end_game();
        return {
            ClearBoard{},
            Print{{fmt::format("Game exited. Active hand forfeited ({} Kr lost).", state->bet)}}};
    }

    static Effects crash_start(ClientCore& core, std::string_view line) {
        auto state = games::parse_crash_response(line);
        if (!state) return core.error_on_board(std::move(state.error()));
        return core.apply_crash(std::move(*state));
    }

    // A cash-out that lost the race with the crash is not an error worth showing: the pushed
    // state tells the story.
    static Effects crash_cashout(ClientCore& core, std::string_view line) {
        auto state = games::parse_crash_response(line);
        if (state) return core.apply_crash(std::move(*state));
        if (core.manager_->crash_status() == "running") {
            return core.error_on_board(std::move(state.error()));
        }
        return core.board_effects();
    }

    static Effects crash_forfeit(ClientCore& core, std::string_view line) {
        auto state = games::parse_crash_response(line);
        if (!state && core.manager_->crash_status() == "running") {
            return core.error_on_board(std::move(state.error()));
        }
        core.crash_started_.reset();
        core.manager_->end_game();
        if (!state) return {ClearBoard{}, Print{{"Game exited."}}};
        return {ClearBoard{},
                Print{{fmt::format("Game exited. Round forfeited ({} Kr lost).", state->bet)}}};
    }

    static Effects ping(ClientCore& core, std::string_view line) {
        if (trim(line) == "PONG") return print_line("Pong");
        core.set_connected(false);
        return {Disconnect{}, Print{{"Connection lost"}}};
    }

    static Effects echo(ClientCore&, std::string_view line) {
        return print_line("Echo: " + safe(trim(line)));
    }

    static Effects info(ClientCore& core, std::string_view line) {
        const auto words = split_whitespace(line);
        const bool shaped = words.size() == 4 && words[0] == "INFO";
        if (core.manager_->current() == nullptr) {
            if (!shaped) return print_line(safe(trim(line)));
            return one(Print{{"User: " + safe(words[1]), "Account: " + safe(words[2]),
                              "Balance: " + safe(words[3]) + " Kr"}});
        }
        const auto balance = shaped ? parse_i64(words[3]) : std::nullopt;
        if (!balance) return {};
        core.set_balance(*balance);
        return core.board_effects();
    }
};

Effects ClientCore::handle_reply(std::string_view line) {
    const auto kind = std::exchange(pending_, std::nullopt);
    if (!kind) return print_line(safe(trim(line)));
    switch (*kind) {
        case PendingReply::SlotsSpin:
            return Replies::slots(*this, line);
        case PendingReply::RouletteSpin:
            return Replies::roulette(*this, line);
        case PendingReply::BlackjackDeal:
        case PendingReply::BlackjackAction:
            return Replies::blackjack(*this, line);
        case PendingReply::BlackjackForfeit:
            return Replies::blackjack_forfeit(*this, line);
        case PendingReply::CrashStart:
            return Replies::crash_start(*this, line);
        case PendingReply::CrashCashout:
            return Replies::crash_cashout(*this, line);
        case PendingReply::CrashForfeit:
            return Replies::crash_forfeit(*this, line);
        case PendingReply::PingReply:
            return Replies::ping(*this, line);
        case PendingReply::Echo:
            return Replies::echo(*this, line);
        case PendingReply::InfoReply:
            return Replies::info(*this, line);
    }
    return print_line(safe(trim(line)));
}

bool ClientCore::is_async(std::string_view line) {
    // Only the ASCII white space the reply parsers skip: a line they would not
    // read as a crash line must not be taken for a pushed one.
    const auto start = line.find_first_not_of(" \t\n\v\f\r");
    return start != std::string_view::npos && line.substr(start).starts_with("CRASH_BUSTED ");
}

std::optional<Effects> ClientCore::handle_async_line(std::string_view line) {
    if (!is_async(line)) return std::nullopt;
    auto state = games::parse_crash_response(line);
    if (!state) return error_on_board(std::move(state.error()));
    return apply_crash(std::move(*state));
}

Effects ClientCore::tick() {
    if (!crash_started_) return {};
    return tick_at(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *crash_started_));
}

Effects ClientCore::tick_at(std::chrono::nanoseconds elapsed) {
    const auto* game = manager_->current();
    if (!crash_started_ || game == nullptr || game->name != "crash") return {};
    manager_->set_crash_multiplier(crash::multiplier_at(elapsed));
    return board_effects();
}

}  // namespace vantor_bet::client::core
