// The status file and the metrics file: what the daemon is doing, for
// monitoring programs and for people, written while it runs.
#pragma once

#include <string>
#include <vector>

#include "session/activity.h"

struct config_set;

// Starts the thread that writes the files named by `status-file` and
// `metrics-file` (looked up in the current configuration each time); it
// ends once the process begins to end.
struct process_state;
void status_writer_start(process_state &ps);

// The documents, from a snapshot; queue_json is a JSON value (the queue
// per node) placed as it is.  `now` is the time the snapshot stands for.
std::string status_json(const std::vector<activity_session> &sessions,
                        const activity_counters &counters, const std::string &queue_json,
                        time_t now);
std::string status_metrics(const std::vector<activity_session> &sessions,
                           const activity_counters &counters, int queue_nodes, time_t now);

// The queue per node as -Q shows it, as a JSON value, and the number of
// nodes with something waiting.
std::string status_queue_json(config_set *config, int *nodes);

// Replaces path by the text without a moment where it is missing or half
// written; 0 on success, else an errno value.
int status_replace_file(const std::string &path, const std::string &text);
