// Which server instance this is, on a ledger that several instances share:
// an id kept in the data folder,
//   {data}/instance-id     one line: 1 to 64 of A-Z a-z 0-9 . _ -
// made on the first `serve` (a random version 4 UUID, the file readable by
// its owner only) and kept for good, so that a restarted instance knows its
// own games. An operator may write a name of their own there before the first
// start.
//
// While a server runs it holds an exclusive lock on one byte of that file,
// chosen by its ledger (an open-file-description record lock past the end of
// the text), so two servers started from one data folder never serve one
// ledger under one id, while one data folder may serve several ledgers (as
// tests do). The kernel drops the lock when the process ends, however it ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bin/server/unique_fd.hpp"

namespace vantor_bet::bin::server {

class InstanceId {
  public:
    // Reads the id in `data_dir` (made when missing) and locks it for the
    // ledger named `ledger` (its text as shown, no password) without waiting.
    // Errors are texts for the operator naming the file.
    [[nodiscard]] static std::expected<InstanceId, std::string> acquire(
        const std::filesystem::path& data_dir, std::string_view ledger);

    InstanceId(InstanceId&&) noexcept = default;
    InstanceId& operator=(InstanceId&&) noexcept = default;

    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    InstanceId(UniqueFd lock, std::string id, std::filesystem::path path) noexcept
        : lock_(std::move(lock)), id_(std::move(id)), path_(std::move(path)) {}
    UniqueFd lock_;
    std::string id_;
    std::filesystem::path path_;
};

[[nodiscard]] std::filesystem::path instance_id_path(const std::filesystem::path& data_dir);

// 1 to 64 characters of A-Z a-z 0-9 . _ -
[[nodiscard]] bool is_instance_id(std::string_view text) noexcept;

}  // namespace vantor_bet::bin::server
