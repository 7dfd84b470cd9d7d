// P/Invoke declarations of the tqcardreader library and a thin wrapper, in one
// file: build it as the TQCardReader.Interop assembly (TQCardReader.csproj, a
// netstandard2.0 library for .NET Framework 4.6.1+ and .NET 6+; or mcs), or
// compile it into the application itself. Both work as they are:
//  - Windows: the native library is TQCardReader.dll of the process's own
//    architecture, x86/TQCardReader.dll or x64/TQCardReader.dll beside the
//    program (the ZIP's folders), chosen by Environment.Is64BitProcess; a
//    single TQCardReader.dll beside the program is taken when neither folder
//    is there.
//  - Linux under Mono: "TQCardReader" is mapped to libtqcardreader.so.0 at run
//    time (TQCardReader.Interop.dll.config does the same for the assembly).
//  - Linux under .NET (Core): a NativeLibrary resolver finds
//    libtqcardreader.so.0 beside the assembly or through the system's search.
// Texts are GBK byte strings on the library's side: under Mono GBK needs the
// I18N CJK assembly (Debian: libmono-i18n-cjk4.0-cil); under .NET (Core) the
// code-pages provider is registered on first use.

using System;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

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

        public string Text1 { get { return Texts.Decode(PersonText1); } }
        public string Text2 { get { return Texts.Decode(PersonText2); } }
        public string Text3 { get { return Texts.Decode(PersonText3); } }
        public string Text4 { get { return Texts.Decode(PersonText4); } }
        public string Text5 { get { return Texts.Decode(PersonText5); } }
        public string Text6 { get { return Texts.Decode(PersonText6); } }
        public string Text7 { get { return Texts.Decode(PersonText7); } }
        /// <summary>Empty for a card with a person record, else the library's words
        /// ("卡数据错误", "卡已挂失", "无效卡").</summary>
        public string Status { get { return Texts.Decode(StatusText); } }
    }

    /// <summary>The input of TQSetCardStruct (177 bytes). Use Create() for a zeroed record,
    /// and the string properties (PasswordText, OperatorText, Text1..Text7), which refuse
    /// a text that does not fit its field. A person text keeps at most its width less one
    /// byte: the library stops at the last byte, so SetCardStruct refuses a field whose
    /// last byte is not zero.</summary>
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

        public string PasswordText
        {
            get { return Texts.Decode(Password); }
            set { Password = Field(Password, 10); Texts.Put(Password, value, false, "PasswordText"); }
        }
        public string OperatorText
        {
            get { return Texts.Decode(PublishOperator); }
            set { PublishOperator = Field(PublishOperator, 11); Texts.Put(PublishOperator, value, false, "OperatorText"); }
        }
        public string Text1 { get { return Texts.Decode(PersonText1); } set { PersonText1 = PutText(PersonText1, 9, value, "Text1"); } }
        public string Text2 { get { return Texts.Decode(PersonText2); } set { PersonText2 = PutText(PersonText2, 3, value, "Text2"); } }
        public string Text3 { get { return Texts.Decode(PersonText3); } set { PersonText3 = PutText(PersonText3, 19, value, "Text3"); } }
        public string Text4 { get { return Texts.Decode(PersonText4); } set { PersonText4 = PutText(PersonText4, 31, value, "Text4"); } }
        public string Text5 { get { return Texts.Decode(PersonText5); } set { PersonText5 = PutText(PersonText5, 31, value, "Text5"); } }
        public string Text6 { get { return Texts.Decode(PersonText6); } set { PersonText6 = PutText(PersonText6, 31, value, "Text6"); } }
        public string Text7 { get { return Texts.Decode(PersonText7); } set { PersonText7 = PutText(PersonText7, 11, value, "Text7"); } }

        private static byte[] Field(byte[] field, int size)
        {
            return field != null && field.Length == size ? field : new byte[size];
        }

        private static byte[] PutText(byte[] field, int size, string value, string name)
        {
            field = Field(field, size);
            Texts.Put(field, value, true, name);
            return field;
        }

        /// <summary>A description of the first field that would not reach the card as
        /// given, or null: arrays of the wrong size (the marshaller would cut or pad
        /// them) and person texts without their closing zero byte.</summary>
        internal string Problem()
        {
            object[][] fields =
            {
                new object[] { Password, 10, "Password", false },
                new object[] { PublishOperator, 11, "PublishOperator", false },
                new object[] { PersonText1, 9, "PersonText1", true },
                new object[] { PersonText2, 3, "PersonText2", true },
                new object[] { PersonText3, 19, "PersonText3", true },
                new object[] { PersonText4, 31, "PersonText4", true },
                new object[] { PersonText5, 31, "PersonText5", true },
                new object[] { PersonText6, 31, "PersonText6", true },
                new object[] { PersonText7, 11, "PersonText7", true },
            };
            foreach (object[] f in fields)
            {
                var bytes = (byte[])f[0];
                int size = (int)f[1];
                if (bytes == null || bytes.Length != size)
                    return f[2] + " must be " + size + " bytes (use CardStruct.Create())";
                if ((bool)f[3] && bytes[size - 1] != 0)
                    return f[2] + ": its last byte must be zero, the library keeps at most " +
                           (size - 1) + " bytes of this field";
            }
            return null;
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

        // Maps the library's name on Linux before the runtime looks for it. Mono
        // looks when it compiles the first method that calls an export, which may
        // be before this class is initialised: a program that calls these
        // declarations without a Reader calls Setup() first (the Reader does).
        static NativeMethods()
        {
            NativeSetup.Ensure();
        }

        /// <summary>Makes the native library reachable (a dllmap under Mono, a resolver
        /// under .NET; on Windows the DLL of the process's architecture) and throws
        /// TQLibraryException where that DLL is missing; the Reader calls it, callers of
        /// the bare declarations call it before their first export.</summary>
        public static void Setup()
        {
            string missing = NativeSetup.MissingWindowsLibrary();
            if (missing != null) throw new TQLibraryException(missing);
            NativeSetup.Ensure();
        }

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
        public TQException() : this(TQStatus.Unknown, "the library reported a failure") { }

        public TQException(string message) : this(TQStatus.Unknown, message) { }

        public TQException(string message, Exception innerException)
            : this(TQStatus.Unknown, message, innerException) { }

        public TQException(TQStatus status, string message) : this(status, message, null) { }

        public TQException(TQStatus status, string message, Exception innerException)
            : base(message + " (status " + (short)status + ")", innerException)
        {
            Status = status;
            LibraryMessage = message;
        }

        public TQStatus Status { get; private set; }

        /// <summary>The library's own text of the status (UTF-8), or the binding's words
        /// where the library gave none.</summary>
        public string LibraryMessage { get; private set; }
    }

    /// <summary>The native library cannot be used: not found, not loadable into this
    /// process (a DLL of the other architecture), or lacking an export.
    /// Status is NoContext.</summary>
    public class TQLibraryException : TQException
    {
        public TQLibraryException() : this("the tqcardreader library cannot be used") { }

        public TQLibraryException(string message) : base(TQStatus.NoContext, message) { }

        public TQLibraryException(string message, Exception innerException)
            : base(TQStatus.NoContext, message, innerException) { }
    }

    /// <summary>Makes the native library reachable before its first call.</summary>
    internal static class NativeSetup
    {
        private const string LinuxLibrary = "libtqcardreader.so.0";
        private static readonly object Gate = new object();
        private static bool done;

        internal static bool IsWindows
        {
            get { return Path.DirectorySeparatorChar == '\\'; }
        }

        internal static bool IsMono
        {
            get { return Type.GetType("Mono.Runtime") != null; }
        }

        internal const string WindowsLibrary = "TQCardReader.dll";

        /// <summary>The folder of the DLL that a process of this bitness loads: a
        /// process loads only a DLL of its own architecture.</summary>
        internal static string WindowsFolder(bool is64BitProcess)
        {
            return is64BitProcess ? "x64" : "x86";
        }

        /// <summary>The DLL this process takes from `directory`: the one in the folder of
        /// its architecture, else a single TQCardReader.dll there, else null (the
        /// system's search). The other architecture's folder is never taken.</summary>
        internal static string ChooseWindowsLibrary(string directory, bool is64BitProcess)
        {
            if (string.IsNullOrEmpty(directory)) return null;
            string own = Path.Combine(Path.Combine(directory, WindowsFolder(is64BitProcess)),
                                      WindowsLibrary);
            if (File.Exists(own)) return own;
            string single = Path.Combine(directory, WindowsLibrary);
            return File.Exists(single) ? single : null;
        }

        /// <summary>The message for a process whose DLL is not in `directory` although
        /// the other architecture's is, or null.</summary>
        internal static string MissingLibraryMessage(string directory, bool is64BitProcess)
        {
            if (string.IsNullOrEmpty(directory) ||
                ChooseWindowsLibrary(directory, is64BitProcess) != null)
                return null;
            string other = Path.Combine(Path.Combine(directory, WindowsFolder(!is64BitProcess)),
                                        WindowsLibrary);
            if (!File.Exists(other)) return null;  // nothing here: the system's search decides
            return MismatchMessage(is64BitProcess);
        }

        internal static string MismatchMessage(bool is64BitProcess)
        {
            string folder = WindowsFolder(is64BitProcess);
            return "this " + (is64BitProcess ? "64" : "32") + "-bit process loads only the " +
                   folder + " TQCardReader.dll: put " + folder + "/TQCardReader.dll (the ZIP's " +
                   folder + "/ folder) beside the program";
        }

        // Where the program and this assembly are: the DLL's folders sit beside them.
        private static string ProgramDirectory()
        {
            string location = typeof(NativeSetup).Assembly.Location;
            if (!string.IsNullOrEmpty(location)) return Path.GetDirectoryName(location);
            return AppDomain.CurrentDomain.BaseDirectory;
        }

        /// <summary>On Windows: the message when this process's DLL is missing and only
        /// the other architecture's is there, else null.</summary>
        internal static string MissingWindowsLibrary()
        {
            if (!IsWindows) return null;
            return MissingLibraryMessage(ProgramDirectory(), Environment.Is64BitProcess);
        }

        internal static void Ensure()
        {
            lock (Gate)
            {
                if (done) return;
                done = true;
                if (IsWindows)
                {
                    EnsureWindows();
                    return;
                }
                if (IsMono)
                    MonoMap(LinuxLibrary);
                else
                    SetResolver();
            }
        }

        [DllImport("kernel32", EntryPoint = "LoadLibraryW", CharSet = CharSet.Unicode)]
        private static extern IntPtr LoadLibrary(string path);

        // The DLL of this process's architecture, chosen before the first call:
        // under Mono by a dllmap, under .NET by the resolver, under .NET
        // Framework by loading it first, after which the DllImport name finds the
        // loaded module.
        private static void EnsureWindows()
        {
            string chosen = ChooseWindowsLibrary(ProgramDirectory(), Environment.Is64BitProcess);
            if (chosen == null) return;  // the system's search, and its error
            if (IsMono)
                MonoMap(chosen);
            else if (!SetResolver())
                LoadLibrary(chosen);
        }

        // A dllmap for the whole process: an assembly's .config maps only for the
        // assembly of that name, and this file may be compiled into any assembly.
        [DllImport("__Internal", EntryPoint = "mono_dllmap_insert")]
        private static extern void MonoDllMapInsert(IntPtr assembly, string dll, string func,
                                                    string targetDll, string targetFunc);

        private static void MonoMap(string target)
        {
            try
            {
                MonoDllMapInsert(IntPtr.Zero, NativeMethods.Library, null, target, null);
            }
            catch (EntryPointNotFoundException)
            {
                // An embedded Mono without the call: the .config's dllmap remains.
            }
            catch (DllNotFoundException)
            {
            }
        }

        // NativeLibrary exists from .NET Core 3.0; reached through reflection so that
        // the same source builds for netstandard2.0 and under Mono.
        private static Type nativeLibrary;

        // False where the runtime has no NativeLibrary (.NET Framework, Mono).
        private static bool SetResolver()
        {
            nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver");
            if (nativeLibrary == null || resolverType == null) return false;
            MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver",
                                                     new[] { typeof(Assembly), resolverType });
            MethodInfo resolve = typeof(NativeSetup).GetMethod(
                "Resolve", BindingFlags.NonPublic | BindingFlags.Static);
            if (set == null || resolve == null) return false;
            try
            {
                set.Invoke(null, new object[] {
                    typeof(NativeSetup).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            }
            catch (TargetInvocationException e) when (e.InnerException is InvalidOperationException)
            {
                // The application set its own resolver for this assembly: it decides.
            }
            return true;
        }

        private static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            string[] candidates;
            if (name == NativeMethods.Library)
            {
                // Location is empty for an assembly bundled into a single-file app.
                string location = assembly.Location;
                string beside = string.IsNullOrEmpty(location)
                    ? (IsWindows ? AppContext.BaseDirectory : null)
                    : Path.GetDirectoryName(location);
                if (IsWindows)
                {
                    string chosen = ChooseWindowsLibrary(beside, Environment.Is64BitProcess);
                    candidates = chosen == null ? new string[0] : new[] { chosen };
                }
                else
                {
                    candidates = string.IsNullOrEmpty(beside)
                        ? new[] { LinuxLibrary }
                        : new[] { Path.Combine(beside, LinuxLibrary), LinuxLibrary };
                }
            }
            else if (name == "libc")
            {
                candidates = new[] { "libc.so.6" };
            }
            else
            {
                return IntPtr.Zero;
            }
            MethodInfo tryLoad = nativeLibrary.GetMethod(
                "TryLoad", new[] { typeof(string), typeof(IntPtr).MakeByRefType() });
            foreach (string candidate in candidates)
            {
                if (Path.IsPathRooted(candidate) && !File.Exists(candidate)) continue;
                object[] args = { candidate, IntPtr.Zero };
                if ((bool)tryLoad.Invoke(null, args)) return (IntPtr)args[1];
            }
            return IntPtr.Zero;  // the runtime's own search, and its error
        }

        [DllImport("libc", EntryPoint = "setenv")]
        private static extern int SetEnv(string name, string value, int overwrite);

        [DllImport("libc", EntryPoint = "unsetenv")]
        private static extern int UnsetEnv(string name);

        /// <summary>Sets (or with null removes) a variable in the process's own
        /// environment, which the library reads: .NET (Core) keeps a managed copy
        /// that setenv never sees.</summary>
        internal static void SetNativeEnvironment(string name, string value)
        {
            Ensure();
            Environment.SetEnvironmentVariable(name, value);
            if (IsWindows) return;
            if (value == null)
                UnsetEnv(name);
            else
                SetEnv(name, value, 1);
        }
    }

    /// <summary>Why a TQOpen failed, in one line, found by trying the device the way
    /// the library opens it: the library's own status says only "port conflict".</summary>
    internal static class OpenDiagnosis
    {
        private const int ORdWr = 2, ONoCtty = 0x100, ONonBlock = 0x800, OCloExec = 0x80000;
        private const int LockExNb = 2 | 4, LockUn = 8;

        [DllImport("libc", EntryPoint = "open", SetLastError = true)]
        private static extern int PosixOpen(string path, int flags);

        [DllImport("libc", EntryPoint = "close")]
        private static extern int PosixClose(int fd);

        [DllImport("libc", EntryPoint = "isatty")]
        private static extern int IsATty(int fd);

        [DllImport("libc", EntryPoint = "flock")]
        private static extern int Flock(int fd, int operation);

        [DllImport("kernel32", EntryPoint = "CreateFileW", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr CreateFile(string name, uint access, uint share, IntPtr security,
                                                uint disposition, uint flags, IntPtr template);

        [DllImport("kernel32", EntryPoint = "CloseHandle")]
        private static extern bool CloseHandle(IntPtr handle);

        private static string NoAnswer(uint baud)
        {
            return "opened, but no reader answered the probe at " + baud +
                   " baud: check the baud rate, the cable and the reader's power";
        }

        private static string OpenedJustNow(uint baud)
        {
            return "the port opened here just now, but not for the library at " + baud +
                   " baud (it may have been in use for a moment, or the rate is not supported)";
        }

        /// <summary>Null when nothing more can be said than the library's status.</summary>
        internal static string Reason(int number, string device, uint baud, short status)
        {
            if (status == 2) return NoAnswer(baud);
            if (status != 1 || number < 1) return null;
            try
            {
                return NativeSetup.IsWindows ? OnWindows(number, baud) : OnPosix(number, device, baud);
            }
            catch (DllNotFoundException)
            {
                return null;
            }
            catch (EntryPointNotFoundException)
            {
                return null;
            }
        }

        private static string OnWindows(int number, uint baud)
        {
            IntPtr handle = CreateFile(@"\\.\COM" + number, 0xC0000000u, 0, IntPtr.Zero, 3, 0, IntPtr.Zero);
            if (handle == new IntPtr(-1))
            {
                int error = Marshal.GetLastWin32Error();
                if (error == 2 || error == 3) return "no such device";
                if (error == 5) return "in use by another program, or access denied";
                return "cannot be opened (Windows error " + error + ")";
            }
            CloseHandle(handle);
            return OpenedJustNow(baud);
        }

        private static string OnPosix(int number, string device, uint baud)
        {
            if (device == null)
            {
                device = Environment.GetEnvironmentVariable("TQCARD_COM" + number);
                if (string.IsNullOrEmpty(device)) device = "/dev/ttyS" + (number - 1);
            }
            if (Directory.Exists(device)) return "not a terminal (a directory)";
            if (!File.Exists(device)) return "no such device";
            int fd = PosixOpen(device, ORdWr | ONoCtty | ONonBlock | OCloExec);
            if (fd < 0)
            {
                int errno = Marshal.GetLastWin32Error();
                switch (errno)
                {
                    case 1:
                    case 13:
                        return "permission denied: join the group that owns " + device +
                               " (usually 'dialout': sudo usermod -aG dialout $USER, then log in again)";
                    case 16:
                        return "in use by another program (`tqcard ports` names it)";
                    case 2:
                        return "no such device";
                    case 5:
                    case 6:
                    case 19:
                        return "no such device (the adapter may be unplugged)";
                    default:
                        return "cannot be opened (errno " + errno + ")";
                }
            }
            try
            {
                if (IsATty(fd) == 0) return "not a terminal, so not a serial port";
                if (Flock(fd, LockExNb) != 0) return "in use by another program (`tqcard ports` names it)";
                Flock(fd, LockUn);
            }
            finally
            {
                PosixClose(fd);
            }
            return OpenedJustNow(baud);
        }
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
                    Encoding found = TryGbk();
                    if (found == null && RegisterCodePages()) found = TryGbk();
                    if (found == null)
                        throw new NotSupportedException(
                            "GBK (code page 936) is not available: under Mono install the I18N CJK " +
                            "assembly (libmono-i18n-cjk4.0-cil); under .NET add the package " +
                            "System.Text.Encoding.CodePages");
                    gbk = found;
                }
                return gbk;
            }
        }

        private static Encoding TryGbk()
        {
            try
            {
                return Encoding.GetEncoding(936, EncoderFallback.ExceptionFallback,
                                            DecoderFallback.ReplacementFallback);
            }
            catch (Exception e) when (e is NotSupportedException || e is ArgumentException)
            {
                return null;
            }
        }

        // .NET (Core) knows only the Unicode encodings until the code-pages
        // provider is registered; reached through reflection so that a build
        // without the package still compiles and says what is missing.
        private static bool RegisterCodePages()
        {
            Type provider = Type.GetType(
                "System.Text.CodePagesEncodingProvider, System.Text.Encoding.CodePages");
            PropertyInfo instance = provider == null ? null : provider.GetProperty("Instance");
            var value = instance == null ? null : instance.GetValue(null) as EncodingProvider;
            if (value == null) return false;
            Encoding.RegisterProvider(value);
            return true;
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
        /// the field needs a terminator, zero-padded. Person texts need one (the
        /// CardStruct properties Text1..Text7 know it); SetCardStruct refuses a person
        /// text stored without it.</summary>
        public static void Put(byte[] field, string text, bool terminated, string name)
        {
            if (field == null) throw new ArgumentNullException("field");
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

    /// <summary>Ports by name: a COM number, "COM5", or (not on Windows) a device path.</summary>
    public static class Ports
    {
        public const int MaxPort = 256;  // the library's port table

        /// <summary>The COM number of `port`, or 0 with the device path in `device`.</summary>
        public static int Parse(string port, out string device)
        {
            device = null;
            if (port == null) throw new ArgumentNullException("port");
            string text = port.Trim();
            string digits = text;
            if (digits.StartsWith("\\\\.\\", StringComparison.Ordinal)) digits = digits.Substring(4);
            bool named = digits.Length > 3 && digits.StartsWith("COM", StringComparison.OrdinalIgnoreCase);
            if (named) digits = digits.Substring(3);
            int number;
            if (digits.Length > 0 && digits.Length <= 4 && IsDigits(digits) &&
                int.TryParse(digits, out number))
            {
                if (number > MaxPort || (named && number == 0))
                    throw new ArgumentOutOfRangeException("port", port,
                        "a COM number lies in 1.." + MaxPort + " (0: no port)");
                return number;
            }
            if (!NativeSetup.IsWindows && text.IndexOf('/') >= 0)
            {
                device = text;
                return 0;
            }
            throw new ArgumentException("port \"" + port + "\" is neither a COM number, a COM " +
                                        "name (COM5) nor a device path (/dev/ttyUSB0)", "port");
        }

        private static bool IsDigits(string text)
        {
            foreach (char c in text)
                if (c < '0' || c > '9') return false;
            return true;
        }

        /// <summary>The COM number through which the library reaches `device`: one whose
        /// TQCARD_COM&lt;N&gt; names it already, else the highest one not mapped.</summary>
        internal static int ComForDevice(string device)
        {
            int free = 0;
            for (int number = MaxPort; number >= 1; number--)
            {
                string current = Environment.GetEnvironmentVariable("TQCARD_COM" + number);
                if (current == device) return number;
                if (string.IsNullOrEmpty(current) && free == 0) free = number;
            }
            if (free == 0) throw new InvalidOperationException("every TQCARD_COM<N> is taken");
            return free;
        }
    }

    /// <summary>The reader on one port: a COM number (1-256; 0: a context without a
    /// port), "COM5", or on Linux a device path (/dev/ttyUSB0, /dev/serial/by-id/...),
    /// reached through a TQCARD_COM&lt;N&gt; mapping the Reader sets for itself.
    /// The library holds one context per process: a Reader opened later replaces the
    /// context of an earlier one, whose calls then throw with NoContext. Dispose
    /// releases the context at once; a Reader that is collected undisposed releases it
    /// in its finalizer.</summary>
    public sealed class Reader : IDisposable
    {
        private static readonly object Gate = new object();
        // The owner's token, not the Reader: an undisposed Reader can be collected.
        private static object owner;
        private readonly object token = new object();
        private string mappedName, mappedDevice;
        // Mappings the Readers set, with how many rely on each: the last to go removes it.
        private static readonly System.Collections.Generic.Dictionary<string, int> MappingUsers =
            new System.Collections.Generic.Dictionary<string, int>();

        public Reader(int port, uint baud = 115200) : this(null, port, baud) { }

        public Reader(string port, uint baud = 115200) : this(DeviceOf(port), NumberOf(port), baud) { }

        private static string DeviceOf(string port)
        {
            string device;
            Ports.Parse(port, out device);
            return device;
        }

        private static int NumberOf(string port)
        {
            string device;
            return Ports.Parse(port, out device);
        }

        // A device path, or null and a COM number.
        private Reader(string device, int number, uint baud)
        {
            if (number < 0 || number > Ports.MaxPort)
                throw new ArgumentOutOfRangeException("port", number,
                    "a COM number lies in 1.." + Ports.MaxPort + " (0: no port)");
            NativeMethods.Setup();
            lock (Gate)
            {
                if (device != null)
                {
                    number = Ports.ComForDevice(device);
                    string name = "TQCARD_COM" + number;
                    int users;
                    bool ours = MappingUsers.TryGetValue(name, out users);
                    if (Environment.GetEnvironmentVariable(name) != device)
                    {
                        NativeSetup.SetNativeEnvironment(name, device);
                        users = 0;
                        ours = true;
                    }
                    if (ours)  // not one the environment had already
                    {
                        MappingUsers[name] = users + 1;
                        mappedName = name;
                        mappedDevice = device;
                    }
                }
                Port = number;
                Device = device;
                short result = Guard(() => NativeMethods.TQOpen((ushort)number, baud));
                owner = token;
                if (result != 1)
                {
                    string message;
                    short status = Message(out message);
                    Dispose();
                    string where = device == null ? "COM" + number : device + " (COM" + number + ")";
                    string text = message.Length > 0 ? message : "no reader context";
                    string reason = OpenDiagnosis.Reason(number, device, baud, status);
                    throw new TQException((TQStatus)status, "open " + where + ": " +
                        (reason != null ? reason + " [" + text + "]" : text));
                }
            }
        }

        ~Reader()
        {
            Release();
        }

        /// <summary>The COM number the library opened.</summary>
        public int Port { get; private set; }

        /// <summary>The device path given, or null for a COM number.</summary>
        public string Device { get; private set; }

        public bool IsOpen { get { lock (Gate) return owner == token; } }

        public void Dispose()
        {
            Release();
            GC.SuppressFinalize(this);
        }

        private void Release()
        {
            lock (Gate)
            {
                if (owner == token)
                {
                    NativeMethods.TQClose();
                    owner = null;
                }
                int users;
                if (mappedName != null && MappingUsers.TryGetValue(mappedName, out users))
                {
                    if (users > 1)
                    {
                        MappingUsers[mappedName] = users - 1;
                    }
                    else
                    {
                        MappingUsers.Remove(mappedName);
                        if (Environment.GetEnvironmentVariable(mappedName) == mappedDevice)
                            NativeSetup.SetNativeEnvironment(mappedName, null);
                    }
                }
                mappedName = null;
            }
        }

        // The first call is where a missing or unloadable library shows.
        private static T Guard<T>(Func<T> call)
        {
            try
            {
                return call();
            }
            catch (DllNotFoundException e)
            {
                throw new TQLibraryException("the tqcardreader library was not found (" +
                    (NativeSetup.IsWindows ? NativeSetup.WindowsFolder(Environment.Is64BitProcess) +
                                             "/TQCardReader.dll beside the program"
                                           : "libtqcardreader.so.0 beside the assembly or on the " +
                                             "loader's path") + ")", e);
            }
            catch (BadImageFormatException e)
            {
                throw new TQLibraryException("the tqcardreader library cannot be loaded into this " +
                    "process, it is built for the other architecture: " +
                    NativeSetup.MismatchMessage(Environment.Is64BitProcess), e);
            }
            catch (EntryPointNotFoundException e)
            {
                throw new TQLibraryException("the library found is not tqcardreader, or an older one", e);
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
            if (owner != token)
                throw new TQException(TQStatus.NoContext, owner == null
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
                if (status == -1)
                    throw new TQException(TQStatus.NoContext, "the library has no reader context");
                Message(out message);
                throw new TQException((TQStatus)status, message);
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

        /// <summary>Writes a card type and a password of at most 11 bytes (no terminator
        /// needed) straight into the trailers.</summary>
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
            string problem = record.Problem();
            if (problem != null) throw new ArgumentException(problem, "record");
            lock (Gate)
            {
                RequireContext();
                if (NativeMethods.TQSetCardStruct(ref record) == 0) return;
                string message;
                short status = Message(out message);
                if (status == 0)
                    message = "card type " + record.CardTypeCode +
                              ": the library stored no person record, the card was not written";
                throw new TQException((TQStatus)status, message);
            }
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
                if (status != 0) throw new TQException((TQStatus)status, message);
                if (result != 0) throw new TQException((TQStatus)status, Texts.Decode(record.StatusText));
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
                if (result != 0) throw new TQException((TQStatus)status, message);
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
                if (status != 0) throw new TQException((TQStatus)status, message);
                if (result != 0) throw new TQException((TQStatus)status, Texts.Decode(record.Data1Message));
            }
            return record;
        }
    }
}
