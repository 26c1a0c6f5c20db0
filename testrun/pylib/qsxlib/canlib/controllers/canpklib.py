"""CAN controllers, channels and messages of the model's CAN blockset."""
import canpkbaselib
from canpkbaselib import canpkerror

g_Controllers = {}


class _QSXRawMessageTX(canpkbaselib.messagetx):
    def __init__(self, Channel):
        canpkbaselib.messagetx.__init__(self, Channel)


class _QSXRawMessageRX(canpkbaselib.messagerx):
    def __init__(self, Channel):
        canpkbaselib.messagerx.__init__(self, Channel)


class _QSXRawMessage(canpkbaselib.message):
    """CANPK message"""

    def __init__(self, Channel):
        canpkbaselib.message.__init__(self, Channel)
        self.RX = _QSXRawMessageRX(Channel)
        self.TX = _QSXRawMessageTX(Channel)
        Channel._RegisterMessage(self)

    def Transmit(self):
        self._PreTransmit()
        self.TX.Channel._TransmitMessage(self)
        self._PostTransmit()

    def Receive(self):
        self._PreReceive()
        self.RX.Channel._ReceiveMessage(self)
        self._PostReceive()

    def TransmitGen(self, TimeOutSteps=10):
        counter = self.RX.Counter
        self.Transmit()
        steps = 0
        while self.RX.Counter == counter:
            yield None
            # a frame reported in the last sample counts before the time-out
            if steps == TimeOutSteps and self.RX.Counter == counter:
                raise canpkerror("Message can not be transmitted. ID: " + hex(self.ID) + ", Data: " +
                                 hex(self.TX.Data) + ", timeoutsteps: " + str(TimeOutSteps))
            steps += 1

    def ReceiveGen(self, TimeOutSteps=10):
        counter = self.RX.Counter
        self.Receive()
        steps = 0
        while self.RX.Counter == counter:
            yield None
            # a frame reported in the last sample counts before the time-out
            if steps == TimeOutSteps and self.RX.Counter == counter:
                raise canpkerror("Message was not received. ID: " + hex(self.ID) + ", timeoutsteps: " +
                                 str(TimeOutSteps))
            steps += 1

    def _PreTransmit(self):
        pass

    def _PostTransmit(self):
        pass

    def _PreReceive(self):
        pass

    def _PostReceive(self):
        pass

    def _GetInformation(self):
        line = '=' * 26 + '\n'
        return (line +
                'Name  :    ' + str(self.Name) + '\n' +
                '_Index:    ' + str(self._Index) + '\n' +
                'ID:        ' + hex(self.ID) + '\n' +
                'Format:    ' + str(self.Format) + '\n' +
                'DLC:       ' + str(self.DLC) + '\n' +
                'Channel:   ' + str(self.TX.Channel) + '\n' +
                '===========TX=============\n' +
                'Data:      ' + hex(self.TX.Data) + '\n' +
                'Counter:   ' + str(self.TX.Counter) + '\n' +
                'DelayTime: ' + str(self.TX.DelayTime) + '\n' +
                '===========RX=============\n' +
                'Data:      ' + hex(self.RX.Data) + '\n' +
                'Status:    ' + str(self.RX.Status) + '\n' +
                'TimeStamp: ' + str(self.RX.TimeStamp) + '\n' +
                'Counter:   ' + str(self.RX.Counter) + '\n' +
                'DeltaTime: ' + str(self.RX.DeltaTime) + '\n' +
                line)


class _QSXDBCMessage(_QSXRawMessage):
    def __init__(self, Channel, MessageName, DBCMessages):
        _QSXRawMessage.__init__(self, Channel)
        self.Name = MessageName
        try:
            self._DBCMessage = DBCMessages[MessageName]
        except KeyError:
            raise canpkerror("Message name '%s' is not valid" % MessageName)
        self.ID = self._DBCMessage.ID
        self.DLC = self._DBCMessage.DLC
        self.Format = self._DBCMessage.Type
        self.DBCSignals = self._DBCMessage.DBCSignals

    def _PreTransmit(self):
        self.TX.Data = self._DBCMessage.Encode()

    def _PostReceive(self):
        self._DBCMessage.Decode(self.RX.Data)


class _QSXCANPKChannel(canpkbaselib.channel):
    """The CAN channel of CANPK device"""

    def __init__(self, Controller):
        canpkbaselib.channel.__init__(self, Controller)

    def GetInformation(self):
        return "Device type: CANPK. Controller path: '%s'" % self.Controller

    def GetRawMessage(self):
        return _QSXRawMessage(self)

    def GetDBCMessage(self, MessageName, DBCMessages):
        return _QSXDBCMessage(self, MessageName, DBCMessages)


class _QSXCANPKController(canpkbaselib.controller):
    """The CANPK controller."""

    def __init__(self, TRCControllerPathName):
        canpkbaselib.controller.__init__(self, TRCControllerPathName)
        self._Channels[1] = _QSXCANPKChannel(self)

    def GetChannel(self, ChannelIndex=None):
        return self._Channels[1]


def GetController(*args):
    """The one controller object of a controller path."""
    try:
        return g_Controllers[args[0]]
    except Exception:
        controller = _QSXCANPKController(args[0])
        g_Controllers[args[0]] = controller
        return controller
