vyr_benchmark(buffer-bench SOURCES buffer-bench.cpp DEPS vyr-replication)
vyr_benchmark(microsnapshot-bench SOURCES microsnapshot-bench.cpp DEPS vyr-replication)
vyr_benchmark(forward-stream-bench SOURCES forward-stream-bench.cpp DEPS vyr-replication vyr-transport)
vyr_benchmark(transceiver-bench SOURCES transceiver-bench.cpp DEPS vyr-replication vyr-transport)
