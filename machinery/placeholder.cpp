// placeholder until this room has code
