"""Current time, step size, execution times, traceback text and the generator decorator."""
import sys
import variable

__all__ = ['GetSequenceArgument', 'GetTraceBackString', 'currentTime', 'modelStepSize']

if hasattr(variable, '_GetCurrentTime') and hasattr(variable, '_GetModelStepSize'):
    currentTime = variable._GetCurrentTime()
    modelStepSize = variable._GetModelStepSize()
if hasattr(variable, '_GetPreCompExecTime') and hasattr(variable, '_GetPostCompExecTime'):
    preCompExecTime = variable._GetPreCompExecTime()
    postCompExecTime = variable._GetPostCompExecTime()

from zkqsxsysmodule import *


class _Output(object):
    """Collects what is written to it."""

    def __init__(self):
        self.Text = ''

    def PutLine(self, Text):
        self.Text += Text

    def write(self, Text):
        self.Text += Text


def GetTraceBackString():
    """The traceback of the exception being handled, as text."""
    import traceback
    out = _Output()
    traceback.print_exc(file=out)
    return out.Text


def _GeneratorDecorator(f):
    """On a host PC, runs a generator sequence to its end in one call; on the target, f itself."""
    if sys.platform != 'win32':
        return f

    def wrapper(*args, **kwargs):
        g = f(*args, **kwargs)
        try:
            while True:
                g.next()
        except StopIteration:
            pass
        except AttributeError:
            print ('Warning. Perhaps you use the decorator function for function without generator(yield)? '
                   'Function Name: ' + f.__name__)
            raise
    wrapper.__doc__ = f.__doc__
    wrapper.__name__ = f.__name__ + '_decorated'
    return wrapper
