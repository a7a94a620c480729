/*
 * Keeps game sessions in memory, keyed by a random UUID, with an index from each username to the
 * ids of that user's sessions. Both tables sit under one mutex inside a shared Impl, so copies of
 * the manager share them. Every change keeps the index matching the session table;
 * get_user_sessions depends on that when it looks ids up with at(). get_session returns a copy, so
 * changes take effect only through update_session.
 */
#include "server/games/session.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "server/random.hpp"

namespace vantor_bet::server::games {

struct SessionManager::Impl {
  mutable std::mutex mutex;
  std::unordered_map<std::string, GameSession> sessions;
  // The ids of each user's sessions, oldest first: poll and disconnect look a
  // user's sessions up often and must not scan the whole table.
  std::unordered_map<std::string, std::vector<std::string>> by_user;

  // A user whose last session goes also leaves the index, so by_user holds no empty lists.
  void unindex(const std::string& username, const std::string& id) {
    const auto it = by_user.find(username);
    if (it == by_user.end()) return;
    std::erase(it->second, id);
    if (it->second.empty()) by_user.erase(it);
  }
};

SessionManager::SessionManager() : impl_(std::make_shared<Impl>()) {}

std::string SessionManager::create_session(std::string_view username, std::string_view game_type,
                                           GameState state) {
  // The id and the session are built before the lock is taken, keeping the locked part to the two
  // table writes.
  std::string id = random::uuid_v4();
  state.session_id = id;
  GameSession session{id, std::string(username), std::string(game_type), std::move(state)};
  const std::lock_guard lock(impl_->mutex);
  impl_->by_user[session.username].push_back(id);
  impl_->sessions.insert_or_assign(id, std::move(session));
  return id;
}

std::expected<GameSession, GameError> SessionManager::get_session(std::string_view session_id) const {
  const std::lock_guard lock(impl_->mutex);
  const auto it = impl_->sessions.find(std::string(session_id));
  if (it == impl_->sessions.end()) return std::unexpected(game_error::SessionNotFound{});
  return it->second;
}

std::expected<void, GameError> SessionManager::update_session(std::string_view session_id, GameSession session) {
  const std::lock_guard lock(impl_->mutex);
  const auto it = impl_->sessions.find(std::string(session_id));
  if (it == impl_->sessions.end()) return std::unexpected(game_error::SessionNotFound{});
  // When a session changes owner, its id leaves the old user's list and goes to the end of the new
  // user's list, not back to its place in creation order.
  if (it->second.username != session.username) {
    impl_->unindex(it->second.username, it->first);
    impl_->by_user[session.username].push_back(it->first);
  }
  it->second = std::move(session);
  return {};
}

std::expected<void, GameError> SessionManager::remove_session(std::string_view session_id) {
  const std::lock_guard lock(impl_->mutex);
  const auto it = impl_->sessions.find(std::string(session_id));
  if (it == impl_->sessions.end()) return std::unexpected(game_error::SessionNotFound{});
  impl_->unindex(it->second.username, it->first);
  impl_->sessions.erase(it);
  return {};
}

std::vector<GameSession> SessionManager::get_user_sessions(std::string_view username) const {
  std::vector<GameSession> out;
  const std::lock_guard lock(impl_->mutex);
  const auto ids = impl_->by_user.find(std::string(username));
  if (ids == impl_->by_user.end()) return out;
  out.reserve(ids->second.size());
  // The index keeps the creation order, so sessions come back oldest first as copies.
  for (const auto& id : ids->second) out.push_back(impl_->sessions.at(id));
  return out;
}

std::size_t SessionManager::len() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

bool SessionManager::is_empty() const { return len() == 0; }

}  // namespace vantor_bet::server::games
