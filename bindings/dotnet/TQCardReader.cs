// P/Invoke declarations of the tqcardreader library and a thin wrapper.
//
// On Windows the native library is the 32-bit TQCardReader.dll: run the host
// as an x86 process. On Linux under Mono, TQCardReader.Interop.dll.config (next
// to the compiled assembly) maps "TQCardReader" to libtqcardreader.so.0.
// Texts are GBK byte strings on the library's side; under Mono, GBK needs the
// I18N CJK assembly (Debian: libmono-i18n-cjk4.0-cil), under .NET (Core) the
// host registers System.Text.CodePagesEncodingProvider.

using System;
using System.Runtime.InteropServices;
using System.Text;

namespace TQCardReader
{
    /// <summary>Status codes of the library (TQ_STATUS_* in tqcardreader.h).</summary>
    public enum TQStatus : short
    {
        NoContext = -1,
        Ok = 0,
        PortConflict = 1,
        ReaderError = 2,
        InvalidCard = 3,
        CardNotReady = 4,
        NoData = 6,
        CardDataError = 8,
        DataSize = 9,
        Unknown = 100,
    }

    /// <summary>The person-information record handed out by TQGetCardPersonInfo (206 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct PersonInfoRecord
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 9)] public byte[] PersonText1;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] PersonText2;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 19)] public byte[] PersonText3;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] PersonText4;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] PersonText5;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] PersonText6;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 11)] public byte[] PersonText7;
        public double PersonValue1;
        public double PersonValue2;
        public int PersonNumber;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 51)] public byte[] StatusText;
    }

    /// <summary>The input of TQSetCardStruct (177 bytes). Use Create() for a zeroed record.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct CardStruct
    {
        public byte CardTypeCode;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 10)] public byte[] Password;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 11)] public byte[] PublishOperator;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 9)] public byte[] PersonText1;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] PersonText2;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 19)] public byte[] PersonText3;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] PersonText4;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] PersonText5;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] PersonText6;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 11)] public byte[] PersonText7;
        public double PersonValue1;
        public double PersonValue2;
        public int PersonNumber;

        /// <summary>A record with every array allocated and zero.</summary>
        public static CardStruct Create()
        {
            return new CardStruct
            {
                Password = new byte[10],
                PublishOperator = new byte[11],
                PersonText1 = new byte[9],
                PersonText2 = new byte[3],
                PersonText3 = new byte[19],
                PersonText4 = new byte[31],
                PersonText5 = new byte[31],
                PersonText6 = new byte[31],
                PersonText7 = new byte[11],
            };
        }
    }

    /// <summary>The first 24 bytes of the data area, as TQGetCardHead returns them.</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct CardHead
    {
        public uint RecordLength;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] Reserved1;
        public byte FormatMarker;
        public byte HeadValue;
        public uint BodyChecksum;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 8)] public byte[] Reserved2;
    }

    /// <summary>The data-1 record handed out by TQGetCardData1 (279 bytes).</summary>
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct Data1Record
    {
        public uint RecordLength;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public byte[] RecordTag;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] Reserved1;
        public byte FormatMarker;
        public byte HeadValue;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] Reserved2;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 21)] public byte[] Data1Text1;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] Data1Text2;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] Data1Text3;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] Data1Text4;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 21)] public byte[] Data1Text5;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] Data1Text6;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] Data1Text7;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 31)] public byte[] Data1Text8;
        public byte Data1Byte;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 50)] public byte[] Data1Message;
        public uint ErrorFlag;
    }

    /// <summary>The 23 exports, exactly as tqcardreader.h declares them.</summary>
    public static class NativeMethods
    {
        public const string Library = "TQCardReader";

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQOpen(ushort port, uint baud);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern void TQClose();
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQBeep(byte count);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetMessage(byte[] buffer, ushort size);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetMessageUtf8(byte[] buffer, ushort size);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQReadCard();
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetSerial(ref uint serial);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetCardType(ref byte type);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQSetCardType(byte type);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetPassword(byte[] password);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQSetPassword(byte[] password);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetPublishOperator(byte[] publishOperator);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQSetPublishOperator(byte[] publishOperator);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQWriteCard();

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQReadCardNo(byte[] cardNumber);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQReadCardType(ref byte type);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQReadCardPassword(byte[] password);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQWriteCardTypeAndPassword(byte type, byte[] password);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQClearCard();

        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQSetCardStruct(ref CardStruct cardStruct);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetCardPersonInfo(ref PersonInfoRecord record);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetCardHead(ref CardHead head);
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern short TQGetCardData1(ref Data1Record record);
    }

    /// <summary>A failed library call: the status and the library's own message.</summary>
    public class TQException : Exception
    {
        public TQException(short status, string message) : base(message + " (status " + status + ")")
        {
            Status = status;
            LibraryMessage = message;
        }

        public short Status { get; private set; }
        public string LibraryMessage { get; private set; }
    }

    /// <summary>GBK texts in fixed-width fields.</summary>
    public static class Texts
    {
        private static Encoding gbk;

        public static Encoding Gbk
        {
            get
            {
                if (gbk == null)
                {
                    try
                    {
                        gbk = Encoding.GetEncoding(936, EncoderFallback.ExceptionFallback,
                                                   DecoderFallback.ReplacementFallback);
                    }
                    catch (Exception e) when (e is NotSupportedException || e is ArgumentException)
                    {
                        throw new NotSupportedException(
                            "GBK (code page 936) is not available: under Mono install the I18N CJK " +
                            "assembly, under .NET register CodePagesEncodingProvider", e);
                    }
                }
                return gbk;
            }
        }

        /// <summary>The text of a field: up to the first zero byte, from GBK.</summary>
        public static string Decode(byte[] field)
        {
            if (field == null) return "";
            int end = Array.IndexOf(field, (byte)0);
            return Gbk.GetString(field, 0, end < 0 ? field.Length : end);
        }

        /// <summary>The GBK bytes of a text for a field keeping at most `limit` bytes.</summary>
        public static byte[] Encode(string text, int limit, string name)
        {
            if (text == null) throw new ArgumentNullException(name);
            byte[] bytes;
            try
            {
                bytes = Gbk.GetBytes(text);
            }
            catch (EncoderFallbackException)
            {
                throw new ArgumentException(name + ": the text cannot be written in GBK", name);
            }
            if (Array.IndexOf(bytes, (byte)0) >= 0)
                throw new ArgumentException(name + ": a text cannot hold a zero byte", name);
            if (bytes.Length > limit)
                throw new ArgumentException(name + ": " + bytes.Length +
                                            " bytes in GBK, the field holds at most " + limit, name);
            return bytes;
        }

        /// <summary>Stores a text into a field: at most its width less one byte when
        /// the field needs a terminator, zero-padded.</summary>
        public static void Put(byte[] field, string text, bool terminated, string name)
        {
            byte[] bytes = Encode(text, terminated ? field.Length - 1 : field.Length, name);
            Array.Clear(field, 0, field.Length);
            Array.Copy(bytes, field, bytes.Length);
        }

        internal static byte[] ZeroTerminated(string text, int limit, string name)
        {
            byte[] bytes = Encode(text, limit, name);
            byte[] result = new byte[bytes.Length + 1];
            Array.Copy(bytes, result, bytes.Length);
            return result;
        }
    }

    /// <summary>The reader on one COM port (0: a context without a port).
    /// The library holds one context per process: a Reader opened later replaces
    /// the context of an earlier one, whose calls then throw with NoContext.</summary>
    public sealed class Reader : IDisposable
    {
        private static readonly object Gate = new object();
        private static Reader owner;

        public Reader(ushort port, uint baud = 115200)
        {
            lock (Gate)
            {
                short result = NativeMethods.TQOpen(port, baud);
                owner = this;
                if (result != 1)
                {
                    string message;
                    short status = Message(out message);
                    Dispose();
                    throw new TQException(status, message.Length > 0 ? message : "no reader context");
                }
            }
        }

        public bool IsOpen { get { lock (Gate) return owner == this; } }

        public void Dispose()
        {
            lock (Gate)
            {
                if (owner == this)
                {
                    NativeMethods.TQClose();
                    owner = null;
                }
            }
        }

        private static short Message(out string message)
        {
            byte[] buffer = new byte[256];
            short status = NativeMethods.TQGetMessageUtf8(buffer, (ushort)buffer.Length);
            int end = Array.IndexOf(buffer, (byte)0);
            message = Encoding.UTF8.GetString(buffer, 0, end < 0 ? buffer.Length : end);
            return status;
        }

        private void RequireContext()
        {
            if (owner != this)
                throw new TQException((short)TQStatus.NoContext, owner == null
                    ? "the reader is closed"
                    : "another Reader has opened the library's reader context since");
        }

        // Runs a status-returning export; anything but 0 throws with the message.
        private void Check(Func<short> call)
        {
            lock (Gate)
            {
                RequireContext();
                short status = call();
                if (status == 0) return;
                string message;
                if (status == -1) throw new TQException(status, "the library has no reader context");
                Message(out message);
                throw new TQException(status, message);
            }
        }

        public TQStatus LastStatus
        {
            get { lock (Gate) { RequireContext(); string m; return (TQStatus)Message(out m); } }
        }

        public string LastMessage
        {
            get { lock (Gate) { RequireContext(); string m; Message(out m); return m; } }
        }

        public void Beep(byte count) { Check(() => NativeMethods.TQBeep(count)); }

        public void ReadCard() { Check(NativeMethods.TQReadCard); }

        public uint Serial
        {
            get { uint value = 0; Check(() => NativeMethods.TQGetSerial(ref value)); return value; }
        }

        public byte CardType
        {
            get { byte value = 0; Check(() => NativeMethods.TQGetCardType(ref value)); return value; }
            set { Check(() => NativeMethods.TQSetCardType(value)); }
        }

        public string Password
        {
            get { byte[] b = new byte[11]; Check(() => NativeMethods.TQGetPassword(b)); return Texts.Decode(b); }
            set
            {
                byte[] b = Texts.ZeroTerminated(value, 10, "Password");
                Check(() => NativeMethods.TQSetPassword(b));
            }
        }

        public string PublishOperator
        {
            get
            {
                byte[] b = new byte[11];
                Check(() => NativeMethods.TQGetPublishOperator(b));
                return Texts.Decode(b);
            }
            set
            {
                byte[] b = Texts.ZeroTerminated(value, 11, "PublishOperator");
                Check(() => NativeMethods.TQSetPublishOperator(b));
            }
        }

        public void WriteCard() { Check(NativeMethods.TQWriteCard); }

        public string CardNumber()
        {
            byte[] b = new byte[11];
            Check(() => NativeMethods.TQReadCardNo(b));
            return Encoding.ASCII.GetString(b, 0, 10);
        }

        public byte TrailerType()
        {
            byte value = 0;
            Check(() => NativeMethods.TQReadCardType(ref value));
            return value;
        }

        /// <summary>The 11 raw password bytes of the trailers.</summary>
        public byte[] TrailerPassword()
        {
            byte[] b = new byte[11];
            Check(() => NativeMethods.TQReadCardPassword(b));
            return b;
        }

        public void WriteTypeAndPassword(byte cardType, string password)
        {
            byte[] b = new byte[11];
            Texts.Put(b, password, false, "password");
            Check(() => NativeMethods.TQWriteCardTypeAndPassword(cardType, b));
        }

        public void ClearCard() { Check(NativeMethods.TQClearCard); }

        /// <summary>Stores the record and writes the card; throws when the card
        /// was not written.</summary>
        public void SetCardStruct(CardStruct record)
        {
            CheckArray(record.Password, 10, "Password");
            CheckArray(record.PublishOperator, 11, "PublishOperator");
            CheckArray(record.PersonText1, 9, "PersonText1");
            CheckArray(record.PersonText2, 3, "PersonText2");
            CheckArray(record.PersonText3, 19, "PersonText3");
            CheckArray(record.PersonText4, 31, "PersonText4");
            CheckArray(record.PersonText5, 31, "PersonText5");
            CheckArray(record.PersonText6, 31, "PersonText6");
            CheckArray(record.PersonText7, 11, "PersonText7");
            lock (Gate)
            {
                RequireContext();
                if (NativeMethods.TQSetCardStruct(ref record) == 0) return;
                string message;
                short status = Message(out message);
                if (status == 0)
                    message = "card type " + record.CardTypeCode +
                              ": the library stored no person record, the card was not written";
                throw new TQException(status, message);
            }
        }

        // A ByValArray of the wrong length would be cut or padded by the marshaller.
        private static void CheckArray(byte[] field, int size, string name)
        {
            if (field == null || field.Length != size)
                throw new ArgumentException(name + " must be " + size + " bytes (use CardStruct.Create())", name);
        }

        /// <summary>The person record; StatusText tells a card without person data.
        /// A damaged record throws with the record's own words.</summary>
        public PersonInfoRecord GetPersonInfo()
        {
            var record = new PersonInfoRecord();
            lock (Gate)
            {
                RequireContext();
                short result = NativeMethods.TQGetCardPersonInfo(ref record);
                string message;
                short status = Message(out message);
                if (status != 0) throw new TQException(status, message);
                if (result != 0) throw new TQException(status, Texts.Decode(record.StatusText));
            }
            return record;
        }

        public CardHead GetCardHead()
        {
            var head = new CardHead();
            lock (Gate)
            {
                RequireContext();
                short result = NativeMethods.TQGetCardHead(ref head);
                string message;
                short status = Message(out message);
                if (result != 0) throw new TQException(status, message);
            }
            return head;
        }

        public Data1Record GetData1()
        {
            var record = new Data1Record();
            lock (Gate)
            {
                RequireContext();
                short result = NativeMethods.TQGetCardData1(ref record);
                string message;
                short status = Message(out message);
                if (status != 0) throw new TQException(status, message);
                if (result != 0) throw new TQException(status, Texts.Decode(record.Data1Message));
            }
            return record;
        }
    }
}
