/*
 * Answers the catalogue requests from the game registry: GAME_LIST joins every registered type,
 * sorted, as comma-separated "type:name" pairs, and GAME_INFO gives one type's name and
 * description. Neither needs a login.
 */
#include "server/core_impl.hpp"

#include <algorithm>
#include <string>

namespace vantor_bet::server::core {

std::string ServerCore::Impl::game_list(Login&, const Pieces&) {
  auto types = registry.list_games();
  if (types.empty()) return "ERROR No games available";
  std::sort(types.begin(), types.end());
  std::string reply = "GAME_LIST ";
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto game = registry.get_game(types[i]);
    if (i > 0) reply += ',';
    // A type whose lookup fails still appears, with an empty name, as "type:".
    reply += types[i] + ":" + (game ? game->get_name() : std::string());
  }
  return reply;
}

std::string ServerCore::Impl::game_info(Login&, const Pieces& p) {
  if (p.count != 2) return "ERROR Invalid GAME_INFO format. Usage: GAME_INFO <game_type>";
  const auto game = registry.get_game(p[1]);
  if (!game) return "ERROR Unknown game type: " + std::string(p[1]);
  return "GAME_INFO " + std::string(p[1]) + " " + game->get_name() + " " + game->get_description();
}

}  // namespace vantor_bet::server::core
