# Hostile peers against the real manager's frame port.
add_dependencies(test_frame_port_hostile manager)
