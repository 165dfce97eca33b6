#pragma once
// The process-wide table of live bridged sessions, one per chat, and what the page does to
// them: ask whether a chat's turn runs, answer a question of the agent, stop a turn, close a
// chat's session, or every session of one account before it changes.
//
// The table's mutex is held only to look up, copy out, reserve, take or remove entries; no
// driver call, write to a child or wait happens under it. It is always taken before any lock
// of a session.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/session/session_records.hpp"

namespace brind::bridge {

struct DriverSpec;
struct ProviderInstance;

// A chat id that names a side session of chat X begins with X and this.
inline constexpr std::string_view k_side_session_marker = "~ask~";

class LiveSessionTable {
public:
    // A chat whose session is being replaced or started holds a reservation: its stop flag,
    // which a stop in the meantime raises and the started session takes over.
    struct Reservation {
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    };

    std::mutex mutex;  // guards sessions, starting and requested
    std::map<std::string, BridgeSession> sessions;
    std::map<std::string, Reservation> starting;
    // A chat whose turn the page asked for, from the command's arrival until its job claims the
    // chat: the job waits for a blocking worker, and a stop that comes meanwhile (the user
    // pressing Stop right after sending) raises this flag, which the claim hands to the turn.
    std::map<std::string, Reservation> requested;
};

// Immortal: reader threads and abandoned jobs may still reach it while the program exits.
LiveSessionTable& live_bridge_sessions();
// Kills every child of the table and empties it, with the helper tokens and the answer ids.
void reset_live_bridge_sessions_for_tests();

// Notes that the page asked for a turn of the chat, in place of an earlier note; the flag that
// a stop before the turn's claim raises.
std::shared_ptr<std::atomic<bool>> note_bridge_turn_requested(const std::string& chat_id);
// Forgets the chat's note when it is still `asked`; the caller holds the table lock.
void drop_bridge_turn_request(LiveSessionTable& table, const std::string& chat_id,
                              const std::shared_ptr<std::atomic<bool>>& asked);

// The chat's turn is running (or its session is being started).
bool bridge_session_running(std::string_view chat_id);
// Removes the chat's entry and returns it; the caller holds the table lock.
std::optional<BridgeSession> take_bridge_session(LiveSessionTable& table, const std::string& chat_id);
// Closes the session's input, then kills its child's whole group and reaps it.
void kill_bridge_child(const BridgeSession& session);
// Removes the chat's entry only if it is still this very session (the same child object);
// then releases what the chat held in the helper server.
void unregister_bridge_session(const std::string& chat_id, const BridgeSession& session);
// Stops the chat's running turn and its side sessions' (every session's for an empty id):
// what waits is denied, the turn interrupted, and a child that does not come to rest within
// the stop wait is killed and its session dropped.
void stop_bridge_session(const std::string& chat_id, const BridgeWaits& waits = {});
// Stops the chat's turn, then ends its session and forgets it. Side sessions are stopped,
// not closed.
void close_bridge_session(const std::string& chat_id, const BridgeWaits& waits = {});
// Answers the question the page saw under `confirm_id`; false when no session waits for it.
bool answer_bridge_request(std::string_view confirm_id, bool allow);

// The chat ids of the sessions whose agent program is `driver_id` with home key `home`
// (two absent keys are equal).
std::vector<std::string> sessions_sharing_home(std::string_view driver_id, const std::optional<std::string>& home);
// Closes every live session of the row's program whose home key is the instance's.
void close_sessions_sharing_home(const DriverSpec& row, const ProviderInstance& instance);

}  // namespace brind::bridge
