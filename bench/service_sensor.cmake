# The installed service with on-access on, as the service's integration tests run it; the
# direct libclamav scans beside it are its anchor (a benchmark, never shipped).
halvo_service_run_bench(service_sensor_bench)
