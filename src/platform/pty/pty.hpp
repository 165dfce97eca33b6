#pragma once
// Pseudo-terminals: a master and slave pair of a given size, a program started on the slave
// side as the leader of a session of its own, a reader and a non-blocking writer of the
// master, resizing, and the program's process group.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace brind::pty {

struct Size {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

// A program to start on a terminal. Its environment is the program's own with the removals
// and then the settings applied.
struct Command {
    std::string program;  // looked up on the new PATH when it has no '/'
    std::vector<std::string> args;
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::optional<std::filesystem::path> cwd;
    // Started by process::spawn_bounded: it dies with the program (a sign-in program does;
    // a user's own terminal need not).
    bool bounded = false;

    void set_env(std::string name, std::string value);
    void remove_env(std::string name);
    // The value this command gives `name`: its own setting, else nothing when removed, else
    // the inherited one.
    std::optional<std::string> env_value(std::string_view name) const;
};

// The master side. Non-blocking: reads and writes wait in poll().
class Master {
public:
    explicit Master(process::UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    Result<void> resize(Size size) const;
    // The size the kernel holds now.
    Result<Size> size() const;

private:
    process::UniqueFd fd_;
};

// Writes typed input to the master; one write at a time.
class Writer {
public:
    explicit Writer(std::shared_ptr<const Master> master) : master_(std::move(master)) {}
    // Writes all of `bytes`, waiting while the terminal's input queue is full; fails with
    // `stalled_text` when the program has taken nothing for `patience`, or with the OS
    // error of a failed write.
    Result<void> write_all(std::string_view bytes, std::chrono::milliseconds patience,
                           std::string_view stalled_text);

private:
    std::shared_ptr<const Master> master_;
    std::mutex mutex_;  // one write at a time, so two pastes never interleave
};

// Blocking reads of what the program prints, through a descriptor of its own.
class Reader {
public:
    explicit Reader(process::UniqueFd fd) : fd_(std::move(fd)) {}
    // Up to `buffer.size()` bytes; 0 at the end of output (every slave descriptor closed)
    // and on a read error.
    std::size_t read(std::span<char> buffer);

private:
    process::UniqueFd fd_;
};

// An open pair before and after its program starts.
class Pty {
public:
    // Opens a pair of `size` (pixel size 0 by 0); "open a pseudo-terminal" over the OS error.
    static Result<Pty> open(Size size);

    // Starts `command` on the slave side, leading a new session whose controlling terminal
    // is the slave; "spawn {program}" over the OS error. The child is ended with its group
    // when the program exits (process::end_children_at_exit).
    Result<std::unique_ptr<process::Child>> spawn(const Command& command);
    // Closes this side's slave descriptor, so the end of output comes once the program and
    // everything it started have closed theirs.
    void release_slave() { slave_.reset(); }
    // A reader on a duplicate of the master descriptor.
    Result<Reader> clone_reader() const;
    std::shared_ptr<const Master> master() const { return master_; }

private:
    Pty(std::shared_ptr<const Master> master, process::UniqueFd slave)
        : master_(std::move(master)), slave_(std::move(slave)) {}
    std::shared_ptr<const Master> master_;
    process::UniqueFd slave_;
};

}  // namespace brind::pty
