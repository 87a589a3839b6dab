"""A Modbus TCP server of Debian's python3-pymodbus with a fixed table of 32 coils at unit 1,
for tervoltd-modbus-compare to measure beside tervoltd. Usage: pymodbus_server.py PORT"""
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext
from pymodbus.datastore import ModbusSlaveContext
from pymodbus.server import StartTcpServer

port = int(sys.argv[1])
unit = ModbusSlaveContext(co=ModbusSequentialDataBlock(0, [0] * 40), zero_mode=True)
StartTcpServer(context=ModbusServerContext(slaves={1: unit}, single=False),
               address=("127.0.0.1", port))
