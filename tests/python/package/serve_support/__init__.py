"""Real servers for the gateway tests: fake upstreams in a thread, the gateway as a process."""
