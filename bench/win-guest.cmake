vyr_benchmark(ring-reader-bench SOURCES ring-reader-bench.cpp DEPS vyr-win-guest vyr-host Boost::headers)
vyr_benchmark(mgmt-bench SOURCES mgmt-bench.cpp DEPS vyr-win-guest vyr-transport vyr-crypto OpenSSL::SSL OpenSSL::Crypto Boost::headers)
