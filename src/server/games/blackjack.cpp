/*
 * Deals and plays single blackjack hands whose whole state lives in a BlackjackHand value.
 * BlackjackGame::deal fills the shoe, deals two cards each and settles at once on a natural. hit,
 * stand and double_down then draw from the front of the shoe and end by letting the dealer draw
 * and calling settle. Because phase is "done" after settle, settle runs only once. Between
 * requests the hand goes through to_json and from_json. state builds the player's view, and the
 * Game interface overrides only describe the game or refuse.
 */
#include "server/games/blackjack.hpp"

#include "fair.hpp"
#include "json_util.hpp"
#include "server/games/util.hpp"
#include "server/random.hpp"

namespace vantor_bet::server::games {
namespace {
// The first losing total, so a check of "total >= kBust" means "over 21".
constexpr std::uint8_t kBust = 22;
constexpr std::uint8_t kTwentyOne = 21;
constexpr std::uint8_t kDealerStandsOn = 17;
}  // namespace

// ---------------------------------------------------------------------------
// BlackjackHand

std::uint8_t BlackjackHand::player_total() const { return blackjack::hand_total(player); }
std::uint8_t BlackjackHand::dealer_total() const { return blackjack::hand_total(dealer); }

// Callers read false as a signal to stop: dealer_plays ends its loop on it, and hit turns it into
// an error.
bool BlackjackHand::draw_to(std::vector<std::string>& hand) {
  if (shoe.empty()) return false;
  hand.push_back(std::move(shoe.front()));
  shoe.erase(shoe.begin());
  return true;
}

// The loop also ends when the shoe runs dry, and then settle compares whatever total the dealer
// has reached, even one below 17.
void BlackjackHand::dealer_plays() {
  // Aces count 11 whenever that keeps the total at 21 or below, so a soft 17
  // stands too.
  while (dealer_total() < kDealerStandsOn && draw_to(dealer)) {
  }
}

std::expected<void, std::string> BlackjackHand::hit() {
  if (is_done()) return std::unexpected(std::string("Hand is over"));
  if (!draw_to(player)) return std::unexpected(std::string("No cards left in the shoe"));
  const std::uint8_t total = player_total();
  // A bust settles without the dealer drawing, so the dealer keeps two cards. Reaching exactly 21
  // ends the hand on the spot, as a stand would.
  if (total >= kBust) {
    settle();
  } else if (total == kTwentyOne) {
    dealer_plays();
    settle();
  }
  return {};
}

void BlackjackHand::stand() {
  // On a settled hand stand returns silently, while hit and double_down report "Hand is over".
  if (is_done()) return;
  dealer_plays();
  settle();
}

std::expected<void, std::string> BlackjackHand::double_down() {
  if (is_done()) return std::unexpected(std::string("Hand is over"));
  if (player.size() != 2) return std::unexpected(std::string("Double is only allowed on the first two cards"));
  // The shoe is checked before the stake changes, so this error leaves bet untouched and the
  // draw_to below cannot fail. With base_bet 10, the double makes bet 20.
  if (shoe.empty()) return std::unexpected(std::string("No cards left in the shoe"));
  bet = util::sat_add(bet, base_bet);
  draw_to(player);
  dealer_plays();  // also after a bust: the dealer's cards are part of the record
  settle();
  return {};
}

std::uint64_t BlackjackHand::settle() {
  // phase is set before anything else, so every later call only returns the stored winnings. deal
  // may already have settled the hand before the player acts.
  if (is_done()) return winnings;
  phase = "done";
  const std::uint8_t mine = player_total();
  const std::uint8_t theirs = dealer_total();
  const bool my_natural = blackjack::is_blackjack(player);
  const bool their_natural = blackjack::is_blackjack(dealer);
  // Order matters. A player over 21 loses even against a dealer natural. Naturals on both sides
  // fall through to the totals, where 21 against 21 is a push. A dealer over 21 wins the hand for
  // the player only after the natural checks.
  if (mine > kTwentyOne) {
    result = "bust";
  } else if (my_natural && !their_natural) {
    result = "blackjack";
  } else if (their_natural && !my_natural) {
    result = "lose";
  } else if (theirs > kTwentyOne || mine > theirs) {
    result = "win";
  } else if (mine < theirs) {
    result = "lose";
  } else {
    result = "push";
  }

  // Bet 10 gives 10/2 = 5, then 10 + 5 = 15, so 10 + 15 = 25 is paid. Bet 15 gives 7 (floored),
  // then 22, so 37 is paid. A win on bet 10 pays 20, a push returns 10, and lose or bust pay 0.
  if (result == "blackjack") {
    winnings = util::sat_add(bet, util::sat_add(bet, bet / 2));  // 3:2, floor(3 x bet / 2) on top
  } else if (result == "win") {
    winnings = util::sat_mul(bet, 2);
  } else if (result == "push") {
    winnings = bet;
  } else {
    winnings = 0;
  }
  return winnings;
}

void BlackjackHand::forfeit() {
  // No is_done check is made, so any result and winnings already settled are overwritten.
  phase = "done";
  result = "forfeit";
  winnings = 0;
}

blackjack::BlackjackState BlackjackHand::state(std::string_view session_id, std::int64_t balance) const {
  blackjack::BlackjackState s;
  s.session_id = std::string(session_id);
  s.phase = phase;
  s.player = player;
  s.player_total = player_total();
  s.bet = bet;
  s.base_bet = base_bet;
  s.balance = balance;
  s.result = result;
  s.winnings = winnings;
  if (is_done()) {
    s.dealer = dealer;
    s.dealer_total = dealer_total();
  } else {
    // Until the hand is done, only the first dealt dealer card is shown, followed by "?". Its
    // value stands in as the dealer total. "double" is offered under the same two-card rule that
    // double_down enforces.
    const std::string up_card = dealer.empty() ? std::string() : dealer.front();
    s.dealer = {up_card, "?"};
    s.dealer_total = blackjack::card_value(up_card);
    s.actions = {"hit", "stand"};
    if (player.size() == 2) s.actions.push_back("double");
  }
  return s;
}

std::string BlackjackHand::to_json() const {
  json_util::Json j;
  j["shoe"] = shoe;
  j["player"] = player;
  j["dealer"] = dealer;
  j["phase"] = phase;
  j["base_bet"] = base_bet;
  j["bet"] = bet;
  j["result"] = result;
  j["winnings"] = winnings;
  return json_util::dump(j).value_or("");
}

std::expected<BlackjackHand, std::string> BlackjackHand::from_json(std::string_view text) {
  const auto j = json_util::parse_object(text);
  if (!j) return std::unexpected(j.error());
  BlackjackHand hand;
  auto shoe = json_util::get_string_list(*j, "shoe");
  auto player = json_util::get_string_list(*j, "player");
  auto dealer = json_util::get_string_list(*j, "dealer");
  auto phase = json_util::get_string(*j, "phase");
  const auto base_bet = json_util::get_unsigned<std::uint64_t>(*j, "base_bet");
  const auto bet = json_util::get_unsigned<std::uint64_t>(*j, "bet");
  auto result = json_util::get_string(*j, "result");
  const auto winnings = json_util::get_unsigned<std::uint64_t>(*j, "winnings");
  // Every field is read before any is checked. The error returned is therefore the first failing
  // one in the order shoe, player, dealer, phase, base_bet, bet, result, winnings.
  if (!shoe) return std::unexpected(shoe.error());
  if (!player) return std::unexpected(player.error());
  if (!dealer) return std::unexpected(dealer.error());
  if (!phase) return std::unexpected(phase.error());
  if (!base_bet) return std::unexpected(base_bet.error());
  if (!bet) return std::unexpected(bet.error());
  if (!result) return std::unexpected(result.error());
  if (!winnings) return std::unexpected(winnings.error());
  hand.shoe = std::move(*shoe);
  hand.player = std::move(*player);
  hand.dealer = std::move(*dealer);
  hand.phase = std::move(*phase);
  hand.base_bet = *base_bet;
  hand.bet = *bet;
  hand.result = std::move(*result);
  hand.winnings = *winnings;
  return hand;
}

// ---------------------------------------------------------------------------
// BlackjackGame

BlackjackGame BlackjackGame::with_shoe(std::vector<std::string> shoe) {
  BlackjackGame game;
  game.fixed_shoe_ = std::move(shoe);
  return game;
}

BlackjackHand BlackjackGame::deal(std::uint64_t bet) const {
  auto draws = random::one_off_stream();
  return deal(bet, draws);
}

BlackjackHand BlackjackGame::deal(std::uint64_t bet, fair::Stream& draws) const {
  BlackjackHand hand;
  // The fixed shoe is copied, so every hand starts from the full unshuffled list. Otherwise the
  // shoe is shuffled from draws.
  hand.shoe = fixed_shoe_ ? *fixed_shoe_ : fair::blackjack_shoe(draws);
  hand.base_bet = bet;
  hand.bet = bet;
  // Player, dealer, player, dealer: dealer.front() is the up card that state shows, and the second
  // dealer card is the hole card.
  hand.draw_to(hand.player);
  hand.draw_to(hand.dealer);
  hand.draw_to(hand.player);
  hand.draw_to(hand.dealer);
  // A natural on either side ends the hand before any action. The player alone gives "blackjack",
  // both give "push", and the dealer alone gives "lose".
  if (blackjack::is_blackjack(hand.player) || blackjack::is_blackjack(hand.dealer)) hand.settle();
  return hand;
}

std::string BlackjackGame::game_type() const { return "blackjack"; }
std::string BlackjackGame::get_name() const { return "Blackjack"; }
std::string BlackjackGame::get_description() const {
  return "Blackjack: hit, stand or double. Dealer stands on all 17s.";
}

GameState BlackjackGame::prepare_state(std::string_view, std::uint64_t bet) const {
  // The session id is left empty; SessionManager::create_session writes the real id into the
  // state.
  return GameState{"", game_type(), {{"status", "ready"}}, bet, GamePhase::Ready};
}

std::expected<GameState, GameError> BlackjackGame::process_action(const GameState&, std::string_view,
                                                                  std::optional<std::string_view>) const {
  // Hands never pass through here; they are played through BlackjackHand's own methods.
  return std::unexpected(game_error::InvalidAction{"Blackjack uses BLACKJACK_ACTION"});
}

std::expected<GameResult, GameError> BlackjackGame::calculate_result(const GameState&) const {
  return std::unexpected(game_error::Internal{"Blackjack settles through BLACKJACK_ACTION"});
}

}  // namespace vantor_bet::server::games
