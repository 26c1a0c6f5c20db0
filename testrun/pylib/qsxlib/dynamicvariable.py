"""Dynamic variables by name: one object per name for the whole run.

DynamicVariableError is bound here by the variable module."""
import variable

_DynamicVariables = {}


def DynamicVariable(VariableName):
    """The dynamic variable called VariableName, made on first use."""
    dv = _DynamicVariables.get(VariableName)
    if dv is None:
        dv = variable._DynamicVariable(VariableName)
        _DynamicVariables[VariableName] = dv
    return dv
