// The bus broker: one process that routes messages between the bus modules of all
// programs, over an AF_UNIX SEQPACKET socket in the run-time folder.
//
//  - Routing: a message goes to every subscription whose name equals its name and to
//    every pattern subscription whose ECMAScript pattern is found in its name (searched;
//    anchors are the pattern's own). Name subscriptions are open to everyone; pattern
//    subscriptions need root or the admin group, so no user reads all traffic.
//  - Identity: every delivered header carries the sender's identity as the kernel knows
//    it (SO_PEERCRED and /proc), written over whatever the sender put in the bus data
//    and session id; only root may claim a reserved service name.
//  - Requests: delivered like messages, with a reply route; the first reply from a
//    client the request was delivered to is handed to the requester, later ones are
//    dropped; no subscriber gives MODULE_STATUS_NO_SUBSCRIBERS at once, no reply
//    MODULE_STATUS_TIMEOUT at the time-out. A requester that goes away loses its requests.
//  - Limits: a maximum message size; a bounded queue per client, from which a client
//    that does not read loses deliveries, the oldest of the sender (by uid) holding the
//    most of its queue first, root's last (logged with that sender); frames that do not parse
//    end their connection with a log line.
//  - Shares: no user but root may hold more than its share of the connections, of the
//    bytes of frames being received, of subscriptions and their bytes, and of the bytes
//    queued for its clients; some
//    connections are kept for root alone. A connection that has not greeted, or that
//    leaves a frame half sent, is dropped at a deadline. Past a share of queued bytes
//    the client with the longest queue is dropped; no sender ever waits for a reader.
//  - Order: one thread; messages of one sender reach each receiver in sending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "host/bus/wire.h"

namespace host::bus {

struct BrokerOptions {
    std::filesystem::path socket;  // empty: socket_path()
    std::uint32_t max_message = wire::kDefaultMaxMessage;
    std::size_t queue_limit = 16u << 20;  // bytes queued for one client before it loses deliveries
    std::int64_t default_timeout_ms = 30000;  // for requests that give 0 (or less)
    std::string admin_group = "halvo-admin";
    std::size_t max_clients = 1024;
    std::size_t root_clients = 64;  // of max_clients, kept for root (who alone claims the reserved names)
    std::size_t user_clients = 64;  // connections of one user other than root
    std::int64_t hello_timeout_ms = 10000;  // from accepting a connection to its hello
    std::int64_t frame_timeout_ms = 10000;  // from a frame's first record to its last
    // Bytes held for frames being received, one user's connections together (never less
    // than one frame of the largest message).
    std::size_t user_frame_bytes = 16u << 20;
    std::size_t user_queue_bytes = 64u << 20;    // queued for one user's clients together
    std::size_t total_queue_bytes = 256u << 20;  // queued for all clients together
    std::size_t max_pending_per_client = 4096;
    // Subscriptions of one user's connections together, and their bytes as decoded (the
    // text twice, as the client's table and the routing key hold it, and the tables' nodes).
    std::size_t user_subscriptions = 16384;
    std::size_t user_subscription_bytes = 8u << 20;
};

// Runs in the foreground until SIGTERM or SIGINT, then removes its socket. Returns the
// process's exit code: 0 after a stop, 1 when it cannot start (a live broker holds the
// socket, the path is too long, the folder cannot be made).
int run_broker(const BrokerOptions& options);

}  // namespace host::bus
