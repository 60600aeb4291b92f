// A transport header.
