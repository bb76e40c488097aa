# GDB on the virtual board (make debug passes this file with -x).

# The board's power-on puts every register back, the system registers too; GDB
# keeps what it read before until its cache is flushed.
define reset
  monitor reset halt
  maintenance flush register-cache
  frame
end
document reset
Power-on reset of the virtual board: the image waits at its reset vector,
and GDB shows the registers as the reset left them.
end
