"""The interpreter's default string encoding on the board."""
import sys

if hasattr(sys, 'setdefaultencoding'):
    sys.setdefaultencoding('cp1252')
    sys._setdefaultencoding = sys.setdefaultencoding
