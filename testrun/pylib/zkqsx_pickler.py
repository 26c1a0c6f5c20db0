"""The pickler that cPickle's Pickler, dump and dumps stand for on the board.

Modules of a sequence archive are registered under per-sequence names
("mylib_00007"); a pickle must carry the plain name ("mylib") so that another
sequence, or the host, can read it. cPickle's own pickler cannot be changed
here, so the library's pure-Python pickler does the work, writing the same
stream.
"""
import pickle
import sys
from cStringIO import StringIO

SEQUENCE_ARCHIVE = 'rtsequence.zip'
SUFFIX_LENGTH = 6  # "_" and five digits


def plain_module_name(name):
    """The name a pickle carries for the module registered as `name`."""
    module = sys.modules.get(name)
    path = getattr(module, '__file__', None)
    if isinstance(path, str) and path.startswith(SEQUENCE_ARCHIVE):
        return name[:-SUFFIX_LENGTH]
    return name


class Pickler(pickle.Pickler):
    def save_global(self, obj, name=None, pack=None):
        if name is None:
            name = obj.__name__
        module = getattr(obj, '__module__', None)
        if module is None:
            module = pickle.whichmodule(obj, name)
        plain = plain_module_name(module)
        if plain == module:
            return pickle.Pickler.save_global(self, obj, name)
        # As the library's save_global, with the plain module name.
        try:
            klass = getattr(sys.modules[module], name)
        except (KeyError, AttributeError):
            raise pickle.PicklingError("Can't pickle %r: it's not found as %s.%s" % (obj, module, name))
        if klass is not obj:
            raise pickle.PicklingError("Can't pickle %r: it's not the same object as %s.%s" % (obj, module, name))
        self.write(pickle.GLOBAL + plain + '\n' + name + '\n')
        self.memoize(obj)

    dispatch = pickle.Pickler.dispatch.copy()

    def save_inst(self, obj):
        # Old-style instances name their class's module too (INST).
        cls = obj.__class__
        plain = plain_module_name(cls.__module__)
        if plain == cls.__module__:
            return pickle.Pickler.save_inst(self, obj)
        memo = self.memo
        write = self.write
        save = self.save
        if hasattr(obj, '__getinitargs__'):
            args = obj.__getinitargs__()
            len(args)
        else:
            args = ()
        write(pickle.MARK)
        if self.bin:
            save(cls)
            for arg in args:
                save(arg)
            write(pickle.OBJ)
        else:
            for arg in args:
                save(arg)
            write(pickle.INST + plain + '\n' + cls.__name__ + '\n')
        self.memoize(obj)
        try:
            getstate = obj.__getstate__
        except AttributeError:
            stuff = obj.__dict__
        else:
            stuff = getstate()
            pickle._keep_alive(stuff, memo)
        save(stuff)
        write(pickle.BUILD)

    import types as _types
    dispatch[_types.InstanceType] = save_inst
    dispatch[_types.ClassType] = save_global
    dispatch[_types.FunctionType] = save_global
    dispatch[_types.BuiltinFunctionType] = save_global
    dispatch[_types.TypeType] = save_global
    del _types


def dump(obj, file, protocol=None):
    Pickler(file, protocol).dump(obj)


def dumps(obj, protocol=None):
    f = StringIO()
    Pickler(f, protocol).dump(obj)
    return f.getvalue()
