"""Dynamic variables by name: one object per name for the whole run."""
__all__ = ['DynamicVariable']

_DynamicVariables = {}


def DynamicVariable(Name):
    """The dynamic variable called Name, made on first use."""
    if Name in _DynamicVariables:
        return _DynamicVariables[Name]
    from qsxlib import variable
    dv = variable._DynamicVariable(Name)
    _DynamicVariables[Name] = dv
    return dv


def IsExisting(Name):
    return Name in _DynamicVariables
