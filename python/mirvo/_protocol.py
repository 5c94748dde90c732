"""Sizes and ports of the protocol, as in mirvotransfer.h."""

DATA_PORT = 3001
"""The producer's data port: commands, replies, data messages and the bye."""
ADDRESS_PORT = 3000
"""The producer's address service."""
CONTROL_SIZE = 12
"""Bytes of a command, a reply and a data message's header."""
MESSAGE_SIZE = 16384
"""Bytes of every data message, header included."""
PAYLOAD_SIZE = MESSAGE_SIZE - CONTROL_SIZE
"""Bytes of every block: 16372."""
ADDRESS_TEXT_LIMIT = 79
"""Longest address text a producer hands out, in bytes."""
