# A user's work (copy in, read twice, start new programs) on the installed service's watched
# tmpfs, the peer's and an unwatched one, beside a direct libclamav scan (a benchmark, never
# shipped).
halvo_service_run_bench(workload_bench)
