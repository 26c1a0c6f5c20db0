"""The test library that every sequence may import."""
import sys

__all__ = []

import variable
import scheduler
import datastream
import watcherlib
import stimuluslib
import hostcall

if sys.platform not in ('Tarvesco', 'zk9420', 'Quoril', 'zk7304', 'zk7352'):
    import rs232lib
if sys.platform in ('Tarvesco', 'Quoril', 'zk9420'):
    import zkcanapilib
    import zkethernetapilib
